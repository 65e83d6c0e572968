// The option dialogs: JPEG options, Advanced Options (tile format, JPEG options and tile
// size of one output type), JPEG 2000 quality and tiling. Each is the content of a modal
// dialog; OK applies and ends the dialog with 1, Cancel ends it with 0 and writes nothing.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/logic/option_choices.h"

class JpegOptionsDlg : public juce::Component,
                       protected juce::Button::Listener,
                       protected juce::ComboBox::Listener {
public:
    JpegOptionsDlg(int outputType, OptionsPropertyBag& bag, juce::PropertySet* store,
                   vd_global& settings);

    void resized() override;
    virtual void applyOptions();
    JpegChoices jpegChoices() const;

protected:
    void addJpegControls();
    void showJpegChoices(const JpegChoices& choices);
    // The subsampling controls follow the colour space: RGB tiles have no chroma.
    void updateJpegEnabled();
    void setJpegControlsEnabled(bool enabled);
    void buttonClicked(juce::Button* button) override;
    void comboBoxChanged(juce::ComboBox*) override {}
    void endDialog(int result);
    // Lays the controls out from y; returns the y below them.
    int layOutJpeg(int y);
    int layOutButtons(int y);

    int outputType_;
    OptionsPropertyBag& bag_;
    juce::PropertySet* store_;
    vd_global& settings_;
    bool jpegEnabled_ = true;

    juce::Label subsamplingLabel_{"Label2", "JPEG Output Subsampling:"};
    juce::ComboBox subsampling_{"Combo"};
    juce::ToggleButton maintain_{"Maintain source subsampling where applicable"};
    juce::Label huffmanLabel_{"HLabel", "JPEG Huffman Tables"};
    juce::ToggleButton optimized_{"Optimized Huffman Tables"};
    juce::ToggleButton standard_{"Standard Huffman Tables"};
    juce::Label colourLabel_{"Label3", "JPEG output colorspace"};
    juce::ToggleButton ycbcr_{"YCbCr output"};
    juce::ToggleButton rgb_{"RGB output"};
    juce::TextButton cancel_{"Cancel"};
    juce::TextButton ok_{"OK"};
};

class AdvancedOptionsDlg : public JpegOptionsDlg {
public:
    AdvancedOptionsDlg(int outputType, OptionsPropertyBag& bag, juce::PropertySet* store,
                       vd_global& settings);
    void resized() override;
    void applyOptions() override;
    // The height the content needs.
    int contentHeight() const;

private:
    void addTileFormatControls();
    void addTileSizeControls();
    void comboBoxChanged(juce::ComboBox* combo) override;

    juce::Label formatLabel_{"LabelJPNG", "Tile Compression Format:"};
    juce::ComboBox format_{"ComboJPNG"};
    juce::Label tileSizeLabel_{"ComboLabel", "Output Tile Size:"};
    juce::ComboBox tileSize_{"TilingCombo"};
    juce::ToggleButton sourceTile_{"Use source tile size where applicable"};
};

class J2KOptionsDlg : public juce::Component,
                      private juce::Button::Listener,
                      private juce::Slider::Listener {
public:
    explicit J2KOptionsDlg(vd_global& settings);
    void resized() override;

private:
    void buttonClicked(juce::Button* button) override;
    void sliderValueChanged(juce::Slider*) override;

    vd_global& settings_;
    juce::Label label_{"Label", "JPEG2000 Compression Quality"};
    juce::Label value_{"MaxVal", ""};
    juce::Slider quality_{"Quality"};
    juce::TextButton cancel_{"Cancel"};
    juce::TextButton ok_{"OK"};
};

class TileOptionsDlg : public juce::Component, private juce::Button::Listener {
public:
    explicit TileOptionsDlg(vd_global& settings);
    void resized() override;

private:
    void buttonClicked(juce::Button* button) override;

    vd_global& settings_;
    // Starts as the current preferred size, so OK without a click keeps it.
    int size_;
    juce::Label label_{"Label2", "Preferred tile size:"};
    juce::OwnedArray<juce::ToggleButton> sizes_;
    juce::ComboBox resampling_{"Resampling"};
    juce::TextButton cancel_{"Cancel"};
    juce::TextButton ok_{"OK"};
};

// Each runs its dialog modally and returns the result it ended with.
int runJpegOptionsDialog(juce::PropertySet* store, vd_global& settings);
int runAdvancedOptionsDialog(int outputType, OptionsPropertyBag& bag, juce::PropertySet* store,
                             vd_global& settings);
int runJ2KOptionsDialog(vd_global& settings);
int runTilingOptionsDialog(vd_global& settings);
