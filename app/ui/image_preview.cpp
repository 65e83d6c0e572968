/*
 * Turns the preview output's RGB frame into a JUCE image on the message thread and paints it
 * centred in the pane. When there is no frame it paints the drop instruction instead.
 */
#include "app/ui/image_preview.h"

#include "engine/engine_threads.h"

ImagePreview::ImagePreview() {
    // The desktop program converts one file at a time, on the process-wide engine threads.
    output_.attach(vd_newObject<PreviewOutput>(engineThreads()));
}

ImagePreview::~ImagePreview() = default;

void ImagePreview::refreshIfRequested() {
    if (!output_ || !output_->takeRepaintRequest())
        return;
    PreviewPixels pixels;
    // A failed copy or a zero-sized frame drops the image, so paint falls back to the drop
    // instruction.
    if (!output_->copyPixels(&pixels) || pixels.width <= 0 || pixels.height <= 0) {
        image_ = juce::Image();
    } else {
        // The image is reallocated only when the frame size changes; frames of the same size reuse
        // it.
        if (!image_.isValid() || image_.getWidth() != pixels.width ||
            image_.getHeight() != pixels.height)
            image_ = juce::Image(juce::Image::RGB, pixels.width, pixels.height, false);
        juce::Image::BitmapData data(image_, juce::Image::BitmapData::writeOnly);
        for (int y = 0; y < pixels.height; ++y) {
            // Rows are packed RGB with no padding, so row y starts at y * width * 3; for example,
            // y = 2 and width = 100 give offset 600.
            const uint8_t* src = &pixels.rgb[size_t(y) * size_t(pixels.width) * 3];
            for (int x = 0; x < pixels.width; ++x, src += 3)
                data.setPixelColour(x, y, juce::Colour(src[0], src[1], src[2]));
        }
    }
    repaint();
}

juce::Rectangle<int> ImagePreview::imageBounds() const {
    if (!image_.isValid())
        return {};
    // Centres the image and clamps at zero, so an image larger than the pane is pinned to its
    // top-left corner.
    const int x = std::max(0, (getWidth() - image_.getWidth()) / 2);
    const int y = std::max(0, (getHeight() - image_.getHeight()) / 2);
    return {x, y, image_.getWidth(), image_.getHeight()};
}

void ImagePreview::paint(juce::Graphics& g) {
    if (image_.isValid()) {
        g.setOpacity(1.0f);
        const juce::Rectangle<int> at = imageBounds();
        g.drawImageAt(image_, at.getX(), at.getY());
        return;
    }
    g.setColour(juce::Colours::black);
    g.drawRect(getLocalBounds(), 1);
    g.drawFittedText("Drag and drop input images\r\n here to convert...", getLocalBounds(),
                     juce::Justification::centred, 2, 0.7f);
}
