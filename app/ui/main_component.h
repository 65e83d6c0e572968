// The main window's content: the preview pane, the progress bar, the Cancel button, the
// option controls of the selected output type and the results table. It is also the menu
// bar model and the command target, and keeps the per-output-type keys of the settings
// file in step with its controls.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/logic/option_choices.h"
#include "app/logic/output_panel.h"
#include "app/ui/file_listing.h"
#include "app/ui/image_preview.h"
#include "app/ui/row_layout.h"
#include "core/global.h"

class MainAppWindow;

class MainComponent : public juce::Component,
                      public juce::MenuBarModel,
                      public juce::FileDragAndDropTarget,
                      public juce::ApplicationCommandTarget,
                      private juce::Button::Listener,
                      private juce::ComboBox::Listener,
                      private juce::Slider::Listener {
public:
    enum CommandId {
        kOpen = 4096,
        kExit = 4097,
        kJpegOptions = 8192,
        kTiling = 8193,
        kJ2KOptions = 8195,
        kRotationOptions = 8196,
        kAbout = 12288,
    };

    // store: the settings file (none: nothing is stored).
    MainComponent(MainAppWindow& window, juce::ApplicationCommandManager& commands,
                  juce::PropertySet* store, vd_global& settings);
    ~MainComponent() override;

    void resized() override;
    void layOutOptionRows();

    // ---- Output type panel ----
    void setOutputType(int type, bool fromBag);
    void setOutputTypeButtons(int type);
    void saveOutputSettings(int type);
    int currentOutputType() const { return currentType_; }
    bool isTileFormatShown() const { return tileFormat_.isVisible(); }

    // ---- Output folder ----
    void loadOutputFolder(int type);
    void resetOutputFolderCombo();

    // ---- Preview, progress and results ----
    ImagePreview& preview() { return preview_; }
    PreviewOutput* previewOutput() { return preview_.output(); }
    vd_logoutput_base* getLogOutput() { return preview_.output(); }
    void resetPreviewOutput();
    FileListingComponent& results() { return results_; }
    void setProgress(double value) { progress_ = value; }
    void setCancelEnabled(bool enabled) { cancel_.setEnabled(enabled); }

    OptionsPropertyBag& optionsBag() { return bag_; }
    // Named controls, for the window's tests.
    juce::Component* control(const juce::String& name);

    // ---- Drops ----
    bool isInterestedInFileDrag(const juce::StringArray& files) override;
    void filesDropped(const juce::StringArray& files, int x, int y) override;

    // ---- Menus and commands ----
    juce::StringArray getMenuBarNames() override;
    juce::PopupMenu getMenuForIndex(int index, const juce::String& name) override;
    void menuItemSelected(int, int) override {}
    juce::ApplicationCommandTarget* getNextCommandTarget() override { return nullptr; }
    void getAllCommands(juce::Array<juce::CommandID>& commands) override;
    void getCommandInfo(juce::CommandID id, juce::ApplicationCommandInfo& info) override;
    bool perform(const InvocationInfo& info) override;

private:
    void buttonClicked(juce::Button* button) override;
    void comboBoxChanged(juce::ComboBox* combo) override;
    void sliderValueChanged(juce::Slider*) override {}
    void chooseOutputFolder();
    // "OutputPath_%d" and, unless selection is 2, "OutputPathSelect_%d" of the type.
    void writeOutputFolderKeys(int type, int selection);
    int storedFolderSelection(int type) const;
    void openFile();
    void runAdvancedOptions();
    void saveStoreIfNeeded();

    MainAppWindow& window_;
    juce::ApplicationCommandManager& commands_;
    juce::PropertySet* store_;
    vd_global& settings_;
    int currentType_ = 0;
    juce::File openFolder_;
    // Shared with the Advanced Options dialog for the window's lifetime.
    OptionsPropertyBag bag_;
    double progress_ = 0.0;

    ImagePreview preview_;
    juce::ProgressBar progressBar_{progress_};
    juce::TextButton cancel_{"Cancel"};
    juce::Label outputPathLabel_{"Output", "Output Path (click to edit):"};
    juce::ComboBox outputPath_{"OutputPath"};
    juce::Label outputFormatLabel_{"Output", "Output Format:"};
    juce::ComboBox outputFormat_{"ComboAll"};
    juce::Label qualityLabel_{"QLabel", ""};
    juce::Slider quality_{"Quality"};
    juce::Label tileSizeLabel_{"ComboLabel", "Output Tile Size:"};
    juce::ComboBox tiling_{"TilingCombo"};
    juce::ToggleButton sourceTile_{"Use source tile size where applicable"};
    juce::TextButton advanced_{"Advanced Options.."};
    juce::Label tileFormatLabel_{"LabelJPNG2", "Tile Compression Format:"};
    juce::ComboBox tileFormat_{"ComboJPNG2"};
    FileListingComponent results_;
    juce::Label instruction_{"Instruction",
                             "Processing results - double-click an item for details"};

    ComponentWithLayout left_{2};
    ComponentWithLayout right_{4};
};
