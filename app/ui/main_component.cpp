/*
 * Builds the main window's content as two row layouts: a left column of preview, progress, Cancel
 * and option controls, and a right column holding the results table. setOutputType shows only the
 * controls an output type uses and fills them from the settings store or from the options bag.
 * saveOutputSettings and writeOutputFolderKeys write them back under that type's keys.
 * currentType_ names the type whose keys the controls currently belong to. Every selection made by
 * code uses dontSendNotification, so comboBoxChanged reacts only to the user's own choices. Menu
 * commands are routed to the option dialogs, the file chooser and the window.
 */
#include "app/ui/main_component.h"

#include "app/logic/app_settings.h"
#include "app/ui/main_window.h"
#include "app/ui/about_dialog.h"
#include "app/ui/option_dialogs.h"
#include "core/output.h"

namespace {

// Item IDs of the output path combo. The Browse item only opens the folder chooser and is never
// stored or restored as a selection.
constexpr int kSameAsInput = 3;
constexpr int kBrowse = 2;
constexpr int kChosenFolder = 1;

// Font height rounded up plus two pixels of margin; for example, a height of 14.3 gives 15 + 2 =
// 17.
int labelHeight(const juce::Label& label) {
    return int(std::ceil(label.getFont().getHeight())) + 2;
}

// The tile size item for a stored size: one of the offered sizes, else 256.
int tileSizeItem(int size) {
    // An unoffered stored size such as 300 maps to 256, so the tile size combo always has a valid
    // selection.
    return size == 240 || size == 256 || size == 480 || size == 512 ? size : 256;
}

}  // namespace

// Controls that depend on the output type are added hidden with addChildComponent; setOutputType
// decides which of them to show.
MainComponent::MainComponent(MainAppWindow& window, juce::ApplicationCommandManager& commands,
                             juce::PropertySet* store, vd_global& settings)
    : window_(window), commands_(commands), store_(store), settings_(settings) {
    addAndMakeVisible(preview_);
    addAndMakeVisible(progressBar_);
    cancel_.setEnabled(false);
    cancel_.addListener(this);
    addAndMakeVisible(cancel_);

    addAndMakeVisible(outputPathLabel_);
    outputPath_.setEditableText(false);
    outputPath_.addItem("<Same as input file>", kSameAsInput);
    outputPath_.addItem("<Browse...>", kBrowse);
    outputPath_.setSelectedId(kSameAsInput, juce::dontSendNotification);
    outputPath_.addListener(this);
    addAndMakeVisible(outputPath_);

    addAndMakeVisible(outputFormatLabel_);
    outputFormat_.setEditableText(false);
    // The IDs are the output type plus one because JUCE treats ID 0 as no selection.
    // comboBoxChanged subtracts the one again, and setOutputTypeButtons adds it.
    outputFormat_.addItem("Lumivex folders", kOutputFolder + 1);
    outputFormat_.addItem("Lumivex LVP file", kOutputLvp + 1);
    outputFormat_.addItem("Lumivex LVX file", kOutputLvx + 1);
    outputFormat_.addSeparator();
    outputFormat_.addItem("Verify files", kOutputVerify + 1);
    outputFormat_.setSelectedId(kOutputFolder + 1, juce::dontSendNotification);
    outputFormat_.addListener(this);
    addAndMakeVisible(outputFormat_);

    addAndMakeVisible(qualityLabel_);
    quality_.setSliderStyle(juce::Slider::LinearHorizontal);
    quality_.setTextBoxStyle(juce::Slider::TextBoxRight, false, 30, 20);
    quality_.setRange(10, 100, 1);
    quality_.addListener(this);
    addChildComponent(quality_);

    addChildComponent(tileSizeLabel_);
    tiling_.setEditableText(false);
    // Each tile size item's ID is the pixel size itself, so getSelectedId yields the size that
    // saveOutputSettings stores.
    for (int size : {240, 256, 480, 512})
        tiling_.addItem(juce::String(size) + " x " + juce::String(size) + " pixels", size);
    tiling_.addListener(this);
    addChildComponent(tiling_);
    sourceTile_.setToggleState(true, juce::dontSendNotification);
    addChildComponent(sourceTile_);

    advanced_.addListener(this);
    addChildComponent(advanced_);

    addChildComponent(tileFormatLabel_);
    tileFormat_.setEditableText(false);
    tileFormat_.addItem("JPEG Tile Compression", kCompressionJpeg);
    tileFormat_.addItem("PNG Tile Compression", kCompressionPng);
    tileFormat_.setSelectedId(kCompressionJpeg, juce::dontSendNotification);
    tileFormat_.addListener(this);
    addChildComponent(tileFormat_);

    addAndMakeVisible(results_);
    addAndMakeVisible(instruction_);

    left_.addFixedRow(&preview_, 256, 260);
    left_.addFixedRow(&progressBar_, 20, 260);
    left_.addFixedRow(&cancel_, 20, 80);
    left_.addFixedRow(&outputPathLabel_, labelHeight(outputPathLabel_), 180);
    left_.addFixedRow(&outputPath_, 20, 260);
    left_.addSpacer(2);
    left_.addFixedRow(&outputFormatLabel_, labelHeight(outputFormatLabel_), 200);
    left_.addFixedRow(&outputFormat_, 24, 240);
    left_.addSpacer(2);
    left_.addFixedRow(&qualityLabel_, labelHeight(qualityLabel_), 250);
    left_.addFixedRow(&quality_, 20, 256);
    left_.addFixedRow(&tileSizeLabel_, labelHeight(tileSizeLabel_), 250);
    left_.addFixedRow(&tiling_, 24, 256);
    left_.addFixedRow(&sourceTile_, 20, 260);
    left_.addSpacer(2);
    left_.addFixedRow(&advanced_, 24, 120);
    left_.addSpacer(1);
    left_.addFixedRow(&tileFormatLabel_, labelHeight(tileFormatLabel_), 226);
    left_.addFixedRow(&tileFormat_, 24, 226);

    right_.addRow(&results_, 100, 800, 0);
    right_.addFixedRow(&instruction_, 20, 512);

    // The file chooser starts in the home folder. openFile moves this to the last opened file's
    // folder, and chooseOutputFolder also starts here when no folder is stored.
    openFolder_ = juce::File::getSpecialLocation(juce::File::userHomeDirectory);
    setSize(904, 600);
}

MainComponent::~MainComponent() = default;

void MainComponent::resized() { layOutOptionRows(); }

void MainComponent::layOutOptionRows() {
    // The left column must be laid out first: the right column starts 16 pixels past the preview's
    // right edge.
    left_.layOutRows({12, 8, getWidth(), getHeight() - left_.gap()});
    const int previewRight = preview_.getRight();
    right_.layOutRows({previewRight + 16, 7, getWidth() - previewRight - 48,
                       getHeight() - right_.gap() - 32});
}

// The three members are matched first, then children by name. Two labels share the name "Output",
// so that name returns the first of them in child order.
juce::Component* MainComponent::control(const juce::String& name) {
    if (name == "Preview")
        return &preview_;
    if (name == "Cancel")
        return &cancel_;
    if (name == "Results")
        return &results_;
    for (juce::Component* c : getChildren())
        if (c->getName() == name)
            return c;
    return nullptr;
}

void MainComponent::saveStoreIfNeeded() {
    // Only a PropertiesFile is written to disk; any other PropertySet keeps its values in memory.
    if (auto* file = dynamic_cast<juce::PropertiesFile*>(store_))
        file->saveIfNeeded();
}

// ---- Output type panel ---------------------------------------------------------------

void MainComponent::setOutputType(int type, bool fromBag) {
    const OutputPanel panel = outputPanelFor(type);

    // Refreshed without notifications: a refresh must not store one type's controls
    // under another type's keys.
    tileFormat_.setVisible(panel.tileFormatShown);
    tileFormatLabel_.setVisible(panel.tileFormatShown);
    if (panel.tileFormatShown)
        tileFormat_.setSelectedId(storedTileFormat(store_, type), juce::dontSendNotification);
    // Each time the LVP type is shown, its stored tile format is reset to JPEG, so the quality
    // check below enables the quality control.
    if (type == kOutputLvp && store_)
        store_->setValue(outputKeyName("TileOutputFormat", type), int(kCompressionJpeg));
    // Quality is enabled from the stored tile format even when the format combo is hidden.
    const bool jpegTiles = storedTileFormat(store_, type) == kCompressionJpeg;
    quality_.setEnabled(jpegTiles);
    qualityLabel_.setEnabled(jpegTiles);

    // Folder, quality and tiling values are read under panel.keyType's keys, which may differ from
    // the type itself.
    const int keys = panel.keyType;
    outputPath_.setVisible(panel.pathShown);
    outputPathLabel_.setVisible(panel.pathShown);
    if (panel.pathShown) {
        // After the Advanced Options dialog, values come from the bag instead of the store.
        if (fromBag) {
            const juce::String path = bag_.outputPath();
            if (path.isNotEmpty()) {
                if (outputPath_.indexOfItemId(kChosenFolder) >= 0)
                    outputPath_.changeItemText(kChosenFolder, path);
                else
                    outputPath_.addItem(path, kChosenFolder);
            }
            int selection = bag_.outputPathSel();
            // A selection that is missing from the combo, or that is Browse, falls back to Same as
            // input.
            if (outputPath_.indexOfItemId(selection) < 0 || selection == kBrowse)
                selection = kSameAsInput;
            outputPath_.setSelectedId(selection, juce::dontSendNotification);
        } else {
            loadOutputFolder(keys);
        }
    }

    quality_.setVisible(panel.qualityShown);
    qualityLabel_.setVisible(panel.qualityShown);
    if (panel.qualityShown) {
        quality_.setRange(panel.qualityMin, panel.qualityMax, 1);
        // The stored per-type value wins; the global settings value is only the default, and it is
        // used directly when there is no store.
        int value = store_ ? store_->getIntValue(outputKeyName("OutputQuality", keys),
                                                 settings_.getQuality())
                           : settings_.getQuality();
        if (fromBag)
            value = type == kOutputJpeg2000 ? bag_.j2kRatio() : bag_.quality();
        quality_.setValue(value, juce::dontSendNotification);
        qualityLabel_.setText(panel.qualityLabel, juce::dontSendNotification);
    }

    tiling_.setVisible(panel.tileSizeShown);
    tileSizeLabel_.setVisible(panel.tileSizeShown);
    sourceTile_.setVisible(panel.tileSizeShown);
    if (panel.tileSizeShown) {
        int size = store_ ? store_->getIntValue(outputKeyName("OutputTiling", keys),
                                                settings_.getPreferredTileSize())
                          : settings_.getPreferredTileSize();
        bool source = store_ ? store_->getBoolValue(outputKeyName("SourceTile", keys),
                                                    settings_.getUseSourceTileSize())
                             : settings_.getUseSourceTileSize();
        if (fromBag) {
            size = bag_.tileSize();
            source = bag_.useSourceTileSize();
        }
        tiling_.setSelectedId(tileSizeItem(size), juce::dontSendNotification);
        sourceTile_.setToggleState(source, juce::dontSendNotification);
    }
    advanced_.setVisible(panel.advancedShown);
    layOutOptionRows();
}

void MainComponent::setOutputTypeButtons(int type) {
    // The current type's controls must be saved before setOutputType refills them. In the other
    // order, the new type's values would be stored under the old type's keys.
    saveOutputSettings(currentType_);
    setOutputType(type, false);
    // Set without notification, so comboBoxChanged does not run a second type switch.
    outputFormat_.setSelectedId(type + 1, juce::dontSendNotification);
    if (PreviewOutput* output = previewOutput())
        output->setOutputType(type);
    currentType_ = type;
}

void MainComponent::saveOutputSettings(int type) {
    if (!store_)
        return;
    OutputControlValues values;
    // Only controls the panel shows are read, since hidden ones may still hold values from a type
    // shown earlier.
    if (quality_.isVisible())
        values.quality = int(quality_.getValue());
    if (tiling_.isVisible())
        values.tileSize = tiling_.getSelectedId();
    if (sourceTile_.isVisible())
        values.sourceTile = sourceTile_.getToggleState();
    storeOutputControls(*store_, type, values);
    saveStoreIfNeeded();
}

void MainComponent::resetPreviewOutput() {
    if (PreviewOutput* output = previewOutput())
        output->setOutputType(kOutputFolder);
}

// ---- Output folder -------------------------------------------------------------------

int MainComponent::storedFolderSelection(int type) const {
    // Falls back to Same as input when there is no store or no stored selection.
    return store_ ? store_->getIntValue(outputKeyName("OutputPathSelect", type), kSameAsInput)
                  : kSameAsInput;
}

void MainComponent::loadOutputFolder(int type) {
    const juce::String path =
        store_ ? store_->getValue(outputKeyName("OutputPath", type)) : juce::String();
    int selection = storedFolderSelection(type);
    // A stored path fills the chosen-folder item. Without one, the item is removed and a stored
    // chosen-folder selection is downgraded to Same as input.
    if (path.isNotEmpty()) {
        if (outputPath_.indexOfItemId(kChosenFolder) >= 0)
            outputPath_.changeItemText(kChosenFolder, path);
        else
            outputPath_.addItem(path, kChosenFolder);
    } else {
        if (selection == kChosenFolder)
            selection = kSameAsInput;
        resetOutputFolderCombo();
    }
    // Guarantees the combo rests on an existing item.
    if (outputPath_.indexOfItemId(selection) < 0)
        selection = kSameAsInput;
    outputPath_.setSelectedId(selection, juce::dontSendNotification);
}

void MainComponent::resetOutputFolderCombo() {
    // Nothing to do while only the two fixed items exist.
    if (outputPath_.indexOfItemId(kChosenFolder) < 0)
        return;
    int previous = outputPath_.getSelectedId();
    outputPath_.clear(juce::dontSendNotification);
    outputPath_.addItem("<Same as input file>", kSameAsInput);
    outputPath_.addItem("<Browse...>", kBrowse);
    // A previous selection of the removed folder item, or none (0), becomes Same as input.
    if (previous == kChosenFolder || previous == 0)
        previous = kSameAsInput;
    outputPath_.setSelectedId(previous, juce::dontSendNotification);
}

void MainComponent::writeOutputFolderKeys(int type, int selection) {
    if (!store_)
        return;
    const int item = outputPath_.indexOfItemId(kChosenFolder);
    const juce::String folder = item >= 0 ? outputPath_.getItemText(item) : juce::String();
    // The path is written even when empty, so a removed folder item also clears the stored path.
    store_->setValue(outputKeyName("OutputPath", type), folder);
    // Browse is not stored, so a later load never selects it.
    if (selection != kBrowse)
        store_->setValue(outputKeyName("OutputPathSelect", type), selection);
    saveStoreIfNeeded();
}

void MainComponent::chooseOutputFolder() {
    // The type is captured up front so that the folder is stored under the type shown when the
    // chooser opened.
    const int type = currentType_;
    const juce::String stored =
        store_ ? store_->getValue(outputKeyName("OutputPath", type)) : juce::String();
    juce::FileChooser chooser("Choose Output Folder",
                              stored.isNotEmpty() ? juce::File(stored) : openFolder_, "", true);
    if (!chooser.browseForDirectory()) {
        // Cancelling reloads the combo from the store, undoing the Browse selection.
        loadOutputFolder(type);
        return;
    }
    const juce::File folder = chooser.getResult();
    if (folder.getFullPathName().isEmpty()) {
        resetOutputFolderCombo();
        outputPath_.setSelectedId(kSameAsInput, juce::dontSendNotification);
        return;
    }
    // A negative hasWriteAccess check is followed by a second test that creates and deletes an
    // unused child file; the folder is rejected only when that file cannot be created.
    if (!folder.hasWriteAccess()) {
        const juce::File probe = folder.getNonexistentChildFile("foo", ".txt");
        if (!probe.create()) {
            juce::AlertWindow::showMessageBox(juce::MessageBoxIconType::WarningIcon,
                                              "Path not writable", "Invalid Path");
            loadOutputFolder(type);
            return;
        }
        probe.deleteFile();
    }
    if (outputPath_.indexOfItemId(kChosenFolder) >= 0)
        outputPath_.changeItemText(kChosenFolder, folder.getFullPathName());
    else
        outputPath_.addItem(folder.getFullPathName(), kChosenFolder);
    outputPath_.setSelectedId(kChosenFolder, juce::dontSendNotification);
    writeOutputFolderKeys(type, kChosenFolder);
}

// ---- Control events ------------------------------------------------------------------

void MainComponent::buttonClicked(juce::Button* button) {
    if (button == &cancel_) {
        window_.requestCancel();
    } else if (button == &advanced_) {
        runAdvancedOptions();
    }
}

void MainComponent::comboBoxChanged(juce::ComboBox* combo) {
    // Captured before the output format branch changes currentType_, so the old type's settings
    // are saved under the old type's keys.
    const int type = currentType_;
    if (combo == &tileFormat_) {
        const int format = tileFormat_.getSelectedId();
        // The tile format is stored at once under the current type's key. Quality is usable only
        // with JPEG tiles.
        if (store_)
            store_->setValue(outputKeyName("TileOutputFormat", type), format);
        quality_.setEnabled(format == kCompressionJpeg);
        qualityLabel_.setEnabled(format == kCompressionJpeg);
        saveStoreIfNeeded();
    } else if (combo == &outputFormat_) {
        const int id = outputFormat_.getSelectedId();
        // ID 0 means no item is selected; it is ignored.
        if (id <= 0)
            return;
        // Same save-then-switch order as setOutputTypeButtons, but this path leaves the preview
        // output's type unchanged.
        saveOutputSettings(type);
        setOutputType(id - 1, false);
        currentType_ = id - 1;
    } else if (combo == &outputPath_) {
        const int id = outputPath_.getSelectedId();
        if (id == kSameAsInput || id == kChosenFolder)
            writeOutputFolderKeys(type, id);
        else if (id == kBrowse)
            chooseOutputFolder();
    }
}

// ---- Drops ---------------------------------------------------------------------------

bool MainComponent::isInterestedInFileDrag(const juce::StringArray& files) {
    return isInterestedInPaths(files);
}

void MainComponent::filesDropped(const juce::StringArray& files, int x, int y) {
    // The window turns the dropped paths into jobs.
    window_.filesDropped(files, x, y);
}

// ---- Menus and commands --------------------------------------------------------------

juce::StringArray MainComponent::getMenuBarNames() { return {"File", "About"}; }

juce::PopupMenu MainComponent::getMenuForIndex(int index, const juce::String&) {
    juce::PopupMenu menu;
    // Menu indices follow the order of getMenuBarNames: 0 is File and 1 is About.
    if (index == 0) {
        menu.addCommandItem(&commands_, kOpen);
        menu.addCommandItem(&commands_, kExit);
    } else if (index == 1) {
        menu.addCommandItem(&commands_, kAbout);
    }
    return menu;
}

void MainComponent::getAllCommands(juce::Array<juce::CommandID>& commands) {
    commands.addArray({kOpen, kExit, kJpegOptions, kTiling, kAbout, kJ2KOptions,
                       kRotationOptions});
}

void MainComponent::getCommandInfo(juce::CommandID id, juce::ApplicationCommandInfo& info) {
    switch (id) {
    case kOpen: info.setInfo("Open", "Choose a file to be processed.", "File", 0); break;
    case kExit: info.setInfo("Exit", "Closes window and ends application", "File", 0); break;
    case kJpegOptions:
        info.setInfo("Jpeg Options", "Sets options for JPEG compression", "Options", 0);
        break;
    case kTiling: info.setInfo("Tiling", "Sets options for tiling", "Options", 0); break;
    case kJ2KOptions:
        info.setInfo("JPEG2000 Options", "Sets options for JPEG2000 compression", "Options", 0);
        break;
    case kRotationOptions:
        info.setInfo("Rotation Options", "Set slide rotation options", "Options", 0);
        break;
    case kAbout: info.setInfo("About Converter", "About the software.", "About", 0); break;
    default: break;
    }
}

// Returns false for IDs it does not handle, so the command manager knows the command was not
// performed.
bool MainComponent::perform(const InvocationInfo& info) {
    switch (info.commandID) {
    case kOpen: openFile(); return true;
    case kExit: window_.closeButtonPressed(); return true;
    case kJpegOptions: runJpegOptionsDialog(store_, settings_); return true;
    case kTiling: runTilingOptionsDialog(settings_); return true;
    case kJ2KOptions: runJ2KOptionsDialog(settings_); return true;
    case kAbout:
        // Without an application instance, the About dialog gets an empty version string.
        runAboutDialog(juce::JUCEApplication::getInstance()
                           ? juce::JUCEApplication::getInstance()->getApplicationVersion()
                           : juce::String());
        return true;
    case kRotationOptions: return true;
    default: return false;
    }
}

void MainComponent::runAdvancedOptions() {
    // What the panel shows goes into the bag first, so the panel shown from the bag
    // afterwards keeps the folder and quality the dialog does not touch.
    const int type = currentType_;
    const int item = outputPath_.indexOfItemId(kChosenFolder);
    // Only a chosen folder is kept as such; any other selection is recorded as Same as input.
    bag_.set("OutputPathSel", outputPath_.getSelectedId() == kChosenFolder ? kChosenFolder
                                                                          : kSameAsInput);
    bag_.set("OutputPath", item >= 0 ? outputPath_.getItemText(item) : juce::String());
    // The slider value goes under "J2KRatio" for JPEG2000 and under "Quality" otherwise.
    bag_.set(type == kOutputJpeg2000 ? "J2KRatio" : "Quality", int(quality_.getValue()));
    // Tiling values are recorded only when the panel shows them.
    if (tiling_.isVisible()) {
        bag_.set("TileSize", tiling_.getSelectedId());
        bag_.set("UseSourceTileSize", sourceTile_.getToggleState());
    }
    runAdvancedOptionsDialog(type, bag_, store_, settings_);
    // Refills the panel from the bag, including the values the dialog changed.
    setOutputType(type, true);
}

void MainComponent::openFile() {
    juce::FileChooser chooser("Choose file to convert", openFolder_, openFilePatterns(), true);
    // Cancelling leaves openFolder_ unchanged.
    if (!chooser.browseForFileToOpen())
        return;
    const juce::File file = chooser.getResult();
    openFolder_ = file.getParentDirectory();
    // An opened file takes the same path as a drop, with dummy coordinates.
    window_.filesDropped(juce::StringArray(file.getFullPathName()), 0, 0);
}
