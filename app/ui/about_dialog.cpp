/*
 * Builds the About content. The logo is parsed from SVG text held in the program. The page is
 * written to a temporary file and loaded into the browser by its file URL. OK ends the surrounding
 * dialog with 1, and the browser's navigation hook hands links chosen by opensInSystemBrowser to
 * the default browser.
 */
#include "app/ui/about_dialog.h"

#include "app/ui/dialog_window.h"

namespace {

// Our logo: four tiles of a pyramid beside the name.
const char kLogoSvg[] = R"(<svg xmlns="http://www.w3.org/2000/svg" width="320" height="75" viewBox="0 0 320 75">
<rect x="4" y="6" width="30" height="30" fill="#1f4e79"/>
<rect x="38" y="6" width="30" height="30" fill="#2e75b6"/>
<rect x="4" y="40" width="30" height="30" fill="#2e75b6"/>
<rect x="38" y="40" width="30" height="30" fill="#9dc3e6"/>
<text x="82" y="50" font-family="sans-serif" font-size="36" font-weight="bold" fill="#1f4e79">Lumivex</text>
</svg>)";

}  // namespace

OurBrowser::OurBrowser() : juce::WebBrowserComponent(juce::WebBrowserComponent::Options{}) {}

bool OurBrowser::pageAboutToLoad(const juce::String& url) {
    if (opensInSystemBrowser(url)) {
        juce::URL(url).launchInDefaultBrowser();
        // Returning false stops the embedded browser from navigating, so the page stays as it is.
        return false;
    }
    return true;
}

AboutDlg::AboutDlg(const juce::String& version) {
    // The size leaves out the string's terminating zero, and false makes the stream read the array
    // in place instead of copying it.
    juce::MemoryInputStream svg(kLogoSvg, sizeof(kLogoSvg) - 1, false);
    logo_ = juce::Drawable::createFromImageDataStream(svg);

    version_.setMultiLine(true);
    version_.setReadOnly(true);
    version_.setText("Version:" + version + "\r\n", juce::dontSendNotification);
    // Added hidden, and resized never gives it bounds.
    addChildComponent(version_);

    browser_.setName("Browser");
    addAndMakeVisible(browser_);
    // When the page file can't be written, the browser is left with no page.
    if (page_.write(buildAboutPage(version)))
        browser_.goToURL(juce::URL(juce::File(page_.path())).toString(false));
    ok_.addListener(this);
    addAndMakeVisible(ok_);
    setSize(kWidth, kHeight);
}

AboutDlg::~AboutDlg() = default;

void AboutDlg::paint(juce::Graphics& g) { g.fillAll(juce::Colour(0xffd3d3d3)); }

void AboutDlg::paintOverChildren(juce::Graphics& g) {
    // Drawn after the children, centred across the width in a 320 x 75 box near the top; a logo
    // that failed to parse is skipped.
    if (logo_)
        logo_->drawWithin(g, juce::Rectangle<float>(float((getWidth() - 320) / 2), 10.0f, 320.0f, 75.0f),
                          juce::RectanglePlacement::centred, 1.0f);
}

void AboutDlg::resized() {
    auto area = getLocalBounds();
    // The button's 40-pixel strip is taken first, so the logo band and the browser share what is
    // left.
    ok_.setBounds(area.removeFromBottom(40).withSizeKeepingCentre(80, 24));
    // The browser is a window of its own that nothing paints over: the logo keeps the
    // band above it.
    area.removeFromTop(kLogoBand);
    browser_.setBounds(area);
}

void AboutDlg::buttonClicked(juce::Button*) {
    if (auto* dialog = findParentComponentOfClass<juce::DialogWindow>())
        dialog->exitModalState(1);
}

int runAboutDialog(const juce::String& version) {
    return runModalDialog("About Lumivex Converter", new AboutDlg(version), AboutDlg::kWidth,
                          AboutDlg::kHeight);
}
