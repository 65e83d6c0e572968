// The About page: the page built in memory shown by the web browser component, the logo
// drawn over its top, and an OK button. Web links open in the system's browser.
#pragma once

#include <memory>

#include <juce_gui_extra/juce_gui_extra.h>

#include "app/logic/about_page.h"

class OurBrowser : public juce::WebBrowserComponent {
public:
    OurBrowser();
    bool pageAboutToLoad(const juce::String& url) override;
};

class AboutDlg : public juce::Component, private juce::Button::Listener {
public:
    static constexpr int kWidth = 732;
    static constexpr int kHeight = 560;
    static constexpr int kLogoBand = 90;

    explicit AboutDlg(const juce::String& version);
    ~AboutDlg() override;

    void paint(juce::Graphics& g) override;
    void paintOverChildren(juce::Graphics& g) override;
    void resized() override;

private:
    void buttonClicked(juce::Button*) override;

    TemporaryPageFile page_;
    OurBrowser browser_;
    juce::TextEditor version_;
    juce::TextButton ok_{"OK"};
    std::unique_ptr<juce::Drawable> logo_;
};

int runAboutDialog(const juce::String& version);
