/*
 * Wraps content in a resizable dialog with a native title bar that owns the content and runs it
 * modally, returning the value given to exitModalState.
 */
#include "app/ui/dialog_window.h"

ModalDialog::ModalDialog(const juce::String& title, juce::Component* content, int width,
                         int height)
    : juce::DialogWindow(title, juce::Colours::white, true, true) {
    setUsingNativeTitleBar(true);
    setContentOwned(content, false);
    setResizable(true, false);
    setResizeLimits(100, 100, 1500, 1000);
    centreWithSize(width, height);
}

void ModalDialog::closeButtonPressed() { exitModalState(0); }

int runModalDialog(const juce::String& title, juce::Component* content, int width,
                   int height) {
    // The dialog lives on the stack, so it and its content are destroyed as soon as runModalLoop
    // returns.
    ModalDialog dialog(title, content, width, height);
    dialog.setVisible(true);
    return dialog.runModalLoop();
}
