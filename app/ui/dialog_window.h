// The modal dialog wrapper every dialog of the program runs in: white background,
// resizable up to 1500 x 1000; the close button ends the modal loop with 0.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class ModalDialog : public juce::DialogWindow {
public:
    ModalDialog(const juce::String& title, juce::Component* content, int width, int height);
    void closeButtonPressed() override;
};

// Runs content (owned from here on) in a modal dialog and returns the result it ended with.
int runModalDialog(const juce::String& title, juce::Component* content, int width,
                   int height);
