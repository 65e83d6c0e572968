/*
 * Builds the four option panels that run as modal dialog content, and the runners that open them.
 * JpegOptionsDlg gets its starting choices from initialJpegChoices, shows them with notifications
 * off, and on OK passes jpegChoices() to applyJpegChoices. AdvancedOptionsDlg reuses those JPEG
 * controls and their layout, adds tile format and tile size rows, and overrides applyOptions so
 * that OK writes everything through applyAdvancedChoices. The JPEG 2000 and tiling panels write
 * into the settings object on OK. Every panel finds its enclosing DialogWindow and exits its modal
 * state with 1 for OK and 0 for Cancel.
 */
#include "app/ui/option_dialogs.h"

#include "app/ui/dialog_window.h"
#include "core/output.h"

namespace {

constexpr int kMargin = 10;
constexpr int kRow = 22;
constexpr int kWidth = 310;
// Radio group ids only need to differ among buttons that share a parent, so kSizeGroup can reuse
// 7: it is used only in TileOptionsDlg, while kColourGroup is used in the JPEG panels.
constexpr int kHuffmanGroup = 8;
constexpr int kColourGroup = 7;
constexpr int kSizeGroup = 7;

// Sets the bounds and returns the y of the next row, which is the row height plus a 4-pixel gap.
// For example, place(label, 10) fills 10..32 and returns 36.
int place(juce::Component& c, int y, int height = kRow, int x = kMargin, int width = kWidth) {
    c.setBounds(x, y, width, height);
    return y + height + 4;
}

}  // namespace

// ---- JPEG options --------------------------------------------------------------------

JpegOptionsDlg::JpegOptionsDlg(int outputType, OptionsPropertyBag& bag,
                               juce::PropertySet* store, vd_global& settings)
    : outputType_(outputType), bag_(bag), store_(store), settings_(settings) {
    // The controls have to exist before showJpegChoices sets their states and enablement.
    addJpegControls();
    showJpegChoices(initialJpegChoices(outputType, bag, store, settings));
    // setSize calls resized(). While an AdvancedOptionsDlg is being built, this resize uses the
    // JPEG-only layout. Its own constructor then sets a different size, which lays it out again
    // with its own resized().
    setSize(330, 300);
}

void JpegOptionsDlg::addJpegControls() {
    addAndMakeVisible(subsamplingLabel_);
    // The item ids are the subsampling codes that jpegChoices returns, and a ComboBox id must be
    // non-zero.
    subsampling_.addItem("4:4:4 subsampling (all planes equal size)", 1);
    subsampling_.addItem("4:2:0 subsampling (2:1 horizontal and vertical)", 4);
    subsampling_.addListener(this);
    addAndMakeVisible(subsampling_);
    addAndMakeVisible(maintain_);
    addAndMakeVisible(huffmanLabel_);
    // The Huffman buttons have no listener because their state is read only when OK is pressed.
    for (juce::ToggleButton* b : {&optimized_, &standard_}) {
        b->setRadioGroupId(kHuffmanGroup, juce::dontSendNotification);
        addAndMakeVisible(*b);
    }
    addAndMakeVisible(colourLabel_);
    // These buttons have a listener so that the subsampling controls follow the colour choice
    // straight away.
    for (juce::ToggleButton* b : {&ycbcr_, &rgb_}) {
        b->setRadioGroupId(kColourGroup, juce::dontSendNotification);
        b->addListener(this);
        addAndMakeVisible(*b);
    }
    for (juce::TextButton* b : {&cancel_, &ok_}) {
        b->addListener(this);
        addAndMakeVisible(*b);
    }
}

void JpegOptionsDlg::showJpegChoices(const JpegChoices& c) {
    // Notifications are off so that filling the controls fires no listener.
    subsampling_.setSelectedId(subsamplingItem(c.subsampling), juce::dontSendNotification);
    maintain_.setToggleState(c.maintainSource, juce::dontSendNotification);
    (c.optimizedHuffman ? optimized_ : standard_).setToggleState(true, juce::dontSendNotification);
    (c.colourSpace == kColourYCbCr ? ycbcr_ : rgb_).setToggleState(true, juce::dontSendNotification);
    updateJpegEnabled();
}

JpegChoices JpegOptionsDlg::jpegChoices() const {
    JpegChoices c;
    // Any id other than 1, including 0 when nothing is selected, is read as 4.
    c.subsampling = subsampling_.getSelectedId() == 1 ? 1 : 4;
    c.maintainSource = maintain_.getToggleState();
    c.optimizedHuffman = optimized_.getToggleState();
    // YCbCr is the result unless RGB is ticked, even when neither button is ticked.
    c.colourSpace = rgb_.getToggleState() ? kColourRGB : kColourYCbCr;
    return c;
}

void JpegOptionsDlg::updateJpegEnabled() {
    // The subsampling controls are enabled only when the JPEG controls are enabled overall and RGB
    // is not ticked. A PNG tile format therefore disables them whatever the colour choice is.
    const bool chroma = jpegEnabled_ && !rgb_.getToggleState();
    subsampling_.setEnabled(chroma);
    subsamplingLabel_.setEnabled(chroma);
    maintain_.setEnabled(chroma);
}

void JpegOptionsDlg::setJpegControlsEnabled(bool enabled) {
    // The flag is stored so that later colour clicks handled by updateJpegEnabled still respect
    // this overall switch.
    jpegEnabled_ = enabled;
    for (juce::Component* c : std::initializer_list<juce::Component*>{
             &huffmanLabel_, &optimized_, &standard_, &colourLabel_, &ycbcr_, &rgb_})
        c->setEnabled(enabled);
    updateJpegEnabled();
}

void JpegOptionsDlg::applyOptions() {
    applyJpegChoices(outputType_, jpegChoices(), store_, settings_);
}

// Outside a DialogWindow this does nothing.
void JpegOptionsDlg::endDialog(int result) {
    if (auto* dialog = findParentComponentOfClass<juce::DialogWindow>())
        dialog->exitModalState(result);
}

void JpegOptionsDlg::buttonClicked(juce::Button* button) {
    if (button == &ycbcr_ || button == &rgb_) {
        updateJpegEnabled();
    } else if (button == &ok_) {
        // The options are written before the dialog ends, so they are in place by the time the
        // runner returns 1.
        applyOptions();
        endDialog(1);
    } else if (button == &cancel_) {
        endDialog(0);
    }
}

// Each pair of radio buttons shares one row. The left button gets its bounds directly, and only
// the right one, at x = 10 + 155, goes through place, so it alone moves y down.
int JpegOptionsDlg::layOutJpeg(int y) {
    y = place(subsamplingLabel_, y);
    y = place(subsampling_, y, 24);
    y = place(maintain_, y);
    y = place(huffmanLabel_, y);
    optimized_.setBounds(kMargin, y, kWidth / 2, kRow);
    y = place(standard_, y, kRow, kMargin + kWidth / 2, kWidth / 2);
    y = place(colourLabel_, y);
    ycbcr_.setBounds(kMargin, y, kWidth / 2, kRow);
    y = place(rgb_, y, kRow, kMargin + kWidth / 2, kWidth / 2);
    return y;
}

int JpegOptionsDlg::layOutButtons(int y) {
    // The buttons are right-aligned. Cancel starts at x 150 (10 + 310 - 170) and OK at x 240, both
    // 80 wide, so they end at the content edge of 320. The returned y includes the bottom margin.
    y += 6;
    cancel_.setBounds(kMargin + kWidth - 170, y, 80, 24);
    ok_.setBounds(kMargin + kWidth - 80, y, 80, 24);
    return y + 24 + kMargin;
}

void JpegOptionsDlg::resized() { layOutButtons(layOutJpeg(kMargin)); }

// ---- Advanced options ----------------------------------------------------------------

AdvancedOptionsDlg::AdvancedOptionsDlg(int outputType, OptionsPropertyBag& bag,
                                       juce::PropertySet* store, vd_global& settings)
    : JpegOptionsDlg(outputType, bag, store, settings) {
    addTileFormatControls();
    addTileSizeControls();
    // By this point the base constructor has already shown the JPEG choices. Only the tile
    // settings are taken from this call here.
    const AdvancedChoices c = initialAdvancedChoices(outputType, bag, store, settings);
    format_.setSelectedId(c.tileFormat, juce::dontSendNotification);
    tileSize_.setSelectedId(c.tileSize, juce::dontSendNotification);
    sourceTile_.setToggleState(c.useSourceTileSize, juce::dontSendNotification);
    // PNG tiles disable every JPEG control.
    setJpegControlsEnabled(c.tileFormat != kCompressionPng);
    setSize(340, contentHeight());
}

void AdvancedOptionsDlg::addTileFormatControls() {
    addAndMakeVisible(formatLabel_);
    // The item ids are the compression codes themselves, so getSelectedId can be compared directly
    // with them.
    format_.addItem("JPEG Tile Compression", kCompressionJpeg);
    format_.addItem("PNG Tile Compression", kCompressionPng);
    format_.addListener(this);
    addAndMakeVisible(format_);
}

void AdvancedOptionsDlg::addTileSizeControls() {
    addAndMakeVisible(tileSizeLabel_);
    // The item ids are the tile sizes in pixels.
    tileSize_.addItem("256 x 256 pixels", 256);
    tileSize_.addItem("512 x 512 pixels", 512);
    addAndMakeVisible(tileSize_);
    addAndMakeVisible(sourceTile_);
}

// The subsampling combo also reports to this method, but only the format combo causes a change.
void AdvancedOptionsDlg::comboBoxChanged(juce::ComboBox* combo) {
    if (combo == &format_)
        setJpegControlsEnabled(format_.getSelectedId() != kCompressionPng);
}

void AdvancedOptionsDlg::applyOptions() {
    AdvancedChoices c;
    c.jpeg = jpegChoices();
    c.tileFormat = format_.getSelectedId() == kCompressionPng ? kCompressionPng : kCompressionJpeg;
    c.tileSize = tileSize_.getSelectedId() == 512 ? 512 : 256;
    c.useSourceTileSize = sourceTile_.getToggleState();
    // Unlike the JPEG-only dialog, this passes bag_, so the output type's own option bag gets the
    // choices as well.
    applyAdvancedChoices(outputType_, c, bag_, store_, settings_);
}

// This works out to 12 × 26 + 24 + 56 + 40 = 432. The runner uses it as the window height.
int AdvancedOptionsDlg::contentHeight() const { return 12 * (kRow + 4) + 24 + 2 * 28 + 40; }

void AdvancedOptionsDlg::resized() {
    int y = place(formatLabel_, kMargin);
    y = place(format_, y, 24);
    // The extra 4 pixels on this line and the next separate the groups from one another.
    y = layOutJpeg(y + 4);
    y = place(tileSizeLabel_, y + 4);
    y = place(tileSize_, y, 24);
    y = place(sourceTile_, y);
    layOutButtons(y);
}

// ---- JPEG 2000 options ---------------------------------------------------------------

J2KOptionsDlg::J2KOptionsDlg(vd_global& settings) : settings_(settings) {
    addAndMakeVisible(label_);
    addAndMakeVisible(value_);
    quality_.setSliderStyle(juce::Slider::LinearHorizontal);
    quality_.setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
    // The slider keeps its value within 10..100 on steps of 5. A stored 42 is shown as 40, and OK
    // writes 40 back.
    quality_.setRange(10, 100, 5);
    quality_.setValue(settings.getJ2KQuality(), juce::dontSendNotification);
    quality_.addListener(this);
    addAndMakeVisible(quality_);
    // With notifications off, sliderValueChanged does not run here, so the label has to be set
    // directly.
    value_.setText(juce::String(int(quality_.getValue())), juce::dontSendNotification);
    for (juce::TextButton* b : {&cancel_, &ok_}) {
        b->addListener(this);
        addAndMakeVisible(*b);
    }
    setSize(330, 200);
}

void J2KOptionsDlg::sliderValueChanged(juce::Slider*) {
    value_.setText(juce::String(int(quality_.getValue())), juce::dontSendNotification);
}

void J2KOptionsDlg::buttonClicked(juce::Button* button) {
    // Any button other than OK ends the dialog with 0 and writes nothing.
    int result = 0;
    if (button == &ok_) {
        settings_.setJ2KQuality(int(quality_.getValue()));
        result = 1;
    }
    if (auto* dialog = findParentComponentOfClass<juce::DialogWindow>())
        dialog->exitModalState(result);
}

void J2KOptionsDlg::resized() {
    int y = place(label_, kMargin, kRow, kMargin, 240);
    value_.setBounds(kMargin + 250, kMargin, 50, kRow);
    y = place(quality_, y, 24);
    cancel_.setBounds(kMargin + kWidth - 170, y + 10, 80, 24);
    ok_.setBounds(kMargin + kWidth - 80, y + 10, 80, 24);
}

// ---- Tiling options ------------------------------------------------------------------

TileOptionsDlg::TileOptionsDlg(vd_global& settings)
    : settings_(settings), size_(settings.getPreferredTileSize()) {
    addAndMakeVisible(label_);
    // The value 0 is the entry for using the source tile size.
    const std::pair<const char*, int> offered[] = {{"240 x 240 pixels", 240},
                                                   {"256 x 256 pixels", 256},
                                                   {"480 x 480 pixels", 480},
                                                   {"512 x 512 pixels", 512},
                                                   {"Use source tile size", 0}};
    for (const auto& [text, value] : offered) {
        auto* b = sizes_.add(new juce::ToggleButton(text));
        b->setRadioGroupId(kSizeGroup, juce::dontSendNotification);
        // The size is kept as a property of the button so that the click handler can read it
        // without searching the list.
        b->getProperties().set("size", value);
        // A stored size that is not in the list leaves every button unticked, and size_ keeps that
        // size.
        b->setToggleState(value == size_, juce::dontSendNotification);
        b->addListener(this);
        addAndMakeVisible(b);
    }
    resampling_.addItem("Linear Interpolation", 1);
    resampling_.addItem("Cubic Interpolation", 2);
    resampling_.addItem("Lanczos Interpolation", 3);
    resampling_.setSelectedId(settings.getInterpolation(), juce::dontSendNotification);
    addAndMakeVisible(resampling_);
    for (juce::TextButton* b : {&cancel_, &ok_}) {
        b->addListener(this);
        addAndMakeVisible(*b);
    }
    setSize(330, 300);
}

void TileOptionsDlg::buttonClicked(juce::Button* button) {
    if (button == &ok_ || button == &cancel_) {
        const bool ok = button == &ok_;
        if (ok) {
            // The current choices are the starting point, so any fields this dialog does not show
            // are written back unchanged.
            TilingChoices c = initialTilingChoices(settings_);
            c.tileSize = size_;
            // No item chosen (a stored code outside the list) keeps the code as it is.
            if (resampling_.getSelectedId() != 0)
                c.resampling = resampling_.getSelectedId();
            applyTilingChoices(c, settings_);
        }
        if (auto* dialog = findParentComponentOfClass<juce::DialogWindow>())
            dialog->exitModalState(ok ? 1 : 0);
        return;
    }
    // Only a button that is now ticked updates size_. A report from a button being unticked leaves
    // it unchanged.
    if (button->getToggleState())
        size_ = int(button->getProperties()["size"]);
}

void TileOptionsDlg::resized() {
    int y = place(label_, kMargin);
    for (juce::ToggleButton* b : sizes_)
        y = place(*b, y);
    y = place(resampling_, y + 4, 24);
    cancel_.setBounds(kMargin + kWidth - 170, y + 6, 80, 24);
    ok_.setBounds(kMargin + kWidth - 80, y + 6, 80, 24);
}

// ---- Runners -------------------------------------------------------------------------

int runJpegOptionsDialog(juce::PropertySet* store, vd_global& settings) {
    // The settings object's own options: the bag holds one output type's choices, which
    // are not the settings object's to show or take.
    OptionsPropertyBag none;
    // The dialog size passed here matches the size set in the constructor.
    return runModalDialog("Set JPEG Options",
                          new JpegOptionsDlg(kSettingsObjectType, none, store, settings), 330,
                          300);
}

int runAdvancedOptionsDialog(int outputType, OptionsPropertyBag& bag, juce::PropertySet* store,
                             vd_global& settings) {
    auto* content = new AdvancedOptionsDlg(outputType, bag, store, settings);
    // The content is asked for its height, so the window fits its taller layout.
    const int height = content->contentHeight();
    return runModalDialog("Set Advanced Options", content, 340, height);
}

int runJ2KOptionsDialog(vd_global& settings) {
    return runModalDialog("Set JPEG2000 Options", new J2KOptionsDlg(settings), 330, 200);
}

int runTilingOptionsDialog(vd_global& settings) {
    return runModalDialog("Set Tiling Options", new TileOptionsDlg(settings), 330, 300);
}
