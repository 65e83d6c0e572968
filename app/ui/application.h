// The application object: routes libtiff's messages into the log, opens the settings
// file, creates and shows the main window with the stored options, and writes the options
// back when the program ends.
#pragma once

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/ui/main_window.h"
#include "core/global.h"

class JUCELumivexer : public juce::JUCEApplication {
public:
    JUCELumivexer() = default;

    const juce::String getApplicationName() override { return "Converter"; }
    const juce::String getApplicationVersion() override { return "2.4.3"; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void anotherInstanceStarted(const juce::String&) override {}

    void initialise(const juce::String& commandLine) override;
    void shutdown() override;

    MainAppWindow* window() { return window_.get(); }
    juce::PropertiesFile* userSettings();

private:
    vd_ptr<vd_global> settings_;
    std::unique_ptr<juce::LookAndFeel_V4> lookAndFeel_;
    std::unique_ptr<juce::ApplicationProperties> properties_;
    std::unique_ptr<MainAppWindow> window_;
};

// The running application's settings file; none when the application object is not ours.
juce::PropertiesFile* getUserSettings();
