// The preview pane of the main window. It shows the pixels that the job's preview output
// draws, and the drop instruction while there is no preview image. The output itself lives
// on its own (reference counted): the settings object and the driver may hold it after
// the pane is gone.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/logic/preview_output.h"

class ImagePreview : public juce::Component {
public:
    ImagePreview();
    ~ImagePreview() override;

    PreviewOutput* output() const { return output_.get(); }

    // Message thread: repaints when the output asked for it since the last call.
    void refreshIfRequested();

    void paint(juce::Graphics& g) override;

    // Where the image is drawn within the pane; empty without an image.
    juce::Rectangle<int> imageBounds() const;

private:
    vd_ptr<PreviewOutput> output_;
    juce::Image image_;
};
