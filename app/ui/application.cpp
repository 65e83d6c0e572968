/*
 * Runs the program's start and end. initialise installs the message handlers, the output factory
 * and the settings object before it builds and shows the window. shutdown saves the options and
 * tears things down in reverse order.
 */
#include "app/ui/application.h"

#include "app/logic/app_settings.h"
#include "app/logic/libtiff_messages.h"
#include "engine/lumivexer.h"
#include "formats/output_factory.h"

juce::PropertiesFile* JUCELumivexer::userSettings() {
    return properties_ ? properties_->getUserSettings() : nullptr;
}

juce::PropertiesFile* getUserSettings() {
    // The cast gives null when the running application isn't this class, and userSettings gives
    // null before the properties exist or after shutdown resets them.
    auto* app = dynamic_cast<JUCELumivexer*>(juce::JUCEApplicationBase::getInstance());
    return app ? app->userSettings() : nullptr;
}

void JUCELumivexer::initialise(const juce::String&) {
    installLibTiffMessageHandlers();
    setOutputFactory(createOutputForOption);
    // The settings object must exist before the window, which is handed a reference to it.
    getGlobal(&settings_);
    lookAndFeel_ = std::make_unique<juce::LookAndFeel_V4>(
        juce::LookAndFeel_V4::getLightColourScheme());
    juce::LookAndFeel::setDefaultLookAndFeel(lookAndFeel_.get());
    properties_ = std::make_unique<juce::ApplicationProperties>();
    properties_->setStorageParameters(settingsFileOptions());
    juce::PropertiesFile* store = properties_->getUserSettings();

    window_ = std::make_unique<MainAppWindow>(store, *settings_);
    window_->setUsingNativeTitleBar(true);
    // Stored options load only when a settings file could be opened; otherwise the defaults stay.
    if (store)
        loadGlobalSettings(*store, *settings_);
    window_->main().setOutputTypeButtons(kOutputFolder);
    window_->setTitleBarTextCentred(false);
    window_->centreWithSize(904, 600);
    window_->setVisible(true);
    window_->dispatcher().startTicking(JobDispatcher::kBusyIntervalMs);
}

void JUCELumivexer::shutdown() {
    if (properties_) {
        if (window_)
            window_->main().resetPreviewOutput();
        if (juce::PropertiesFile* store = properties_->getUserSettings()) {
            // The output type is read from the window while it still exists; with no window, 0 is
            // saved.
            saveGlobalSettings(*store, *settings_,
                               window_ ? window_->main().currentOutputType() : 0);
            store->saveIfNeeded();
        }
        properties_->saveIfNeeded();
        properties_.reset();
    }
    window_.reset();
    // The default look and feel is cleared before the object it points to is destroyed, and only
    // after the window using it is gone.
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    lookAndFeel_.reset();
}
