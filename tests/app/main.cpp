// The app's tests run JUCE code without a window. JUCE's message manager must exist before
// anything else touches JUCE, or its timers and async callbacks never fire.
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

int main(int argc, char** argv) {
    juce::ScopedJuceInitialiser_GUI juce;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
