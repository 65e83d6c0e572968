// The desktop program with a test hook, for the window tests under Xvfb. It reports on
// standard output what a user would see change (rows of the results table, where the
// preview image and the controls are on screen, whether Cancel can be clicked, a menu on
// show) and takes commands from a file the test appends to: "drop PATH" hands a path to
// the same filesDropped a real drop calls. The tests wait for these lines, never for a
// time, so that they hold on a busy machine.
// The program users run has none of this.
#include <cstdio>
#include <cstring>

#include "app/ui/application.h"

namespace {

class WindowTestHook : public juce::Timer {
public:
    WindowTestHook(JUCELumivexer& app, juce::File commands, juce::File snapshots)
        : app_(app), commands_(commands), snapshots_(snapshots) {
        startTimer(50);
    }

    void timerCallback() override {
        MainAppWindow* window = app_.window();
        if (!window)
            return;
        if (!announced_) {
            announced_ = true;
            announce(*window);
        }
        readCommands(*window);
        reportRows(*window);
        reportImage(*window);
        reportCancel(*window);
        reportDialog();
    }

private:
    static void say(const juce::String& line) {
        std::printf("%s\n", line.toRawUTF8());
        std::fflush(stdout);
    }

    static juce::String boundsText(juce::Rectangle<int> r) {
        return juce::String(r.getX()) + " " + juce::String(r.getY()) + " " +
               juce::String(r.getWidth()) + " " + juce::String(r.getHeight());
    }

    void announce(MainAppWindow& window) {
        MainComponent& main = window.main();
        for (const char* name :
             {"Preview", "Cancel", "ComboAll", "Quality", "Results", "Advanced Options.."})
            if (juce::Component* c = main.control(name))
                say("bounds " + juce::String(name).replace(" ", "_") + " " +
                    boundsText(c->getScreenBounds()));
        juce::TableListBox& table = main.results().table();
        say("table " + juce::String(table.getHeaderHeight()) + " " +
            juce::String(table.getRowHeight()));
        if (juce::Component* bar = window.getMenuBarComponent())
            say("bounds MenuBar " + boundsText(bar->getScreenBounds()));
        say("ready");
    }

    void readCommands(MainAppWindow& window) {
        if (!commands_.existsAsFile())
            return;
        const juce::String all = commands_.loadFileAsString();
        if (all.length() <= consumed_)
            return;
        const juce::String fresh = all.substring(consumed_);
        const int end = fresh.lastIndexOfChar('\n');
        if (end < 0)
            return;
        consumed_ += end + 1;
        for (const juce::String& line : juce::StringArray::fromLines(fresh.substring(0, end))) {
            if (line.startsWith("drop ")) {
                window.filesDropped(juce::StringArray(line.substring(5)), 0, 0);
            } else if (line.startsWith("command ")) {
                // Asynchronously: the command's dialog runs a modal loop of its own.
                const int id = line.substring(8).getIntValue();
                juce::ApplicationCommandManager* commands = &window.commandManager();
                juce::MessageManager::callAsync([commands, id] {
                    say("invoked " + juce::String(id) + " " +
                        juce::String(int(commands->invokeDirectly(id, false))));
                });
            }
            else if (line.startsWith("rowmessages "))
                say("messages " + line.substring(12) + " " +
                    juce::String(window.main().results().rows().messagesText(
                                     line.substring(12).getIntValue()))
                        .replace("\n", "|"));
        }
    }

    void reportRows(MainAppWindow& window) {
        const ResultRows& rows = window.main().results().rows();
        for (int i = 0; i < rows.size(); ++i) {
            const ResultRows::Row* row = rows.row(i);
            const juce::String text = ResultRows::statusLook(*row).text;
            if (i >= seen_.size())
                seen_.add({});
            if (seen_[i] != text) {
                seen_.set(i, text);
                say("row " + juce::String(i) + " " + text + " | " + row->job.getDisplayName());
                if (text.startsWith("Finished"))
                    snapshotPreview(window, i);
            }
        }
    }

    // What the pane shows when a job ends, before the idle ticks clear it.
    void snapshotPreview(MainAppWindow& window, int row) {
        ImagePreview& preview = window.main().preview();
        const juce::Rectangle<int> at = preview.imageBounds();
        if (snapshots_ == juce::File() || at.isEmpty())
            return;
        const juce::File file = snapshots_.getChildFile("preview-row" + juce::String(row) + ".png");
        file.deleteFile();
        juce::FileOutputStream out(file);
        juce::PNGImageFormat png;
        if (out.openedOk() && png.writeImageToStream(preview.createComponentSnapshot(at), out))
            say("snapshot " + juce::String(row) + " " + file.getFullPathName());
    }

    static juce::String labelOf(juce::Component* c) {
        if (auto* button = dynamic_cast<juce::Button*>(c))
            return button->getButtonText().replace(" ", "_");
        if (c->getName().isEmpty() && dynamic_cast<juce::TextEditor*>(c))
            return "TextEditor";
        return c->getName().replace(" ", "_");
    }

    // Whether the Cancel button takes clicks, whenever that changes.
    void reportCancel(MainAppWindow& window) {
        juce::Component* cancel = window.main().control("Cancel");
        const int enabled = cancel && cancel->isEnabled() ? 1 : 0;
        if (enabled != cancelEnabled_) {
            cancelEnabled_ = enabled;
            say(juce::String("cancel ") + (enabled ? "enabled" : "disabled"));
        }
    }

    // The modal dialog on show: its title and size once, then its controls with where they
    // are and whether they are enabled, again whenever that changes. A menu (of the menu
    // bar or of a combo box) is modal too: "menu open" when one shows, "menu closed" when
    // it has gone; a dialog under a combo box's menu is still on show.
    void reportDialog() {
        juce::Component* modal = juce::Component::getCurrentlyModalComponent();
        auto* dialog = dynamic_cast<juce::DialogWindow*>(modal);
        const bool menu = modal && !dialog;
        if (menu != menuOpen_) {
            menuOpen_ = menu;
            say(menu ? "menu open" : "menu closed");
        }
        if (menu)
            return;
        if (dialog != dialog_) {
            if (dialog_)
                say("dialog closed");
            dialog_ = dialog;
            controls_.clear();
            if (dialog)
                say("dialog " + dialog->getName().replace(" ", "_") + " " +
                    juce::String(dialog->getWidth()) + " " + juce::String(dialog->getHeight()));
        }
        if (!dialog || !dialog->getContentComponent())
            return;
        for (juce::Component* c : dialog->getContentComponent()->getChildren()) {
            const juce::String label = labelOf(c);
            if (label.isEmpty() || !c->isShowing())
                continue;
            juce::String state = boundsText(c->getScreenBounds()) + " " +
                                 (c->isEnabled() ? "enabled" : "disabled");
            if (auto* button = dynamic_cast<juce::Button*>(c))
                state << (button->getToggleState() ? " on" : " off");
            if (auto* editor = dynamic_cast<juce::TextEditor*>(c))
                state << " text=" << editor->getText().replace("\n", "|");
            if (controls_[label] != state) {
                controls_.set(label, state);
                say("dcontrol " + label + " " + state);
            }
        }
    }

    void reportImage(MainAppWindow& window) {
        ImagePreview& preview = window.main().preview();
        juce::Rectangle<int> at = preview.imageBounds();
        if (!at.isEmpty())
            at += preview.getScreenPosition();
        if (at != image_) {
            image_ = at;
            say("image " + boundsText(at));
        }
    }

    JUCELumivexer& app_;
    juce::File commands_;
    juce::File snapshots_;
    int consumed_ = 0;
    bool announced_ = false;
    juce::StringArray seen_;
    juce::Rectangle<int> image_;
    juce::DialogWindow* dialog_ = nullptr;
    juce::StringPairArray controls_;
    int cancelEnabled_ = -1;
    bool menuOpen_ = false;
};

class WindowTestApp : public JUCELumivexer {
public:
    void initialise(const juce::String& commandLine) override {
        JUCELumivexer::initialise(commandLine);
        const juce::StringArray args = getCommandLineParameterArray();
        juce::File commands, snapshots;
        for (int i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == "--commands")
                commands = juce::File(args[i + 1]);
            else if (args[i] == "--snapshots")
                snapshots = juce::File(args[i + 1]);
        }
        hook_ = std::make_unique<WindowTestHook>(*this, commands, snapshots);
    }
    void shutdown() override {
        hook_.reset();
        JUCELumivexer::shutdown();
        std::printf("shutdown\n");
        std::fflush(stdout);
    }

private:
    std::unique_ptr<WindowTestHook> hook_;
};

}  // namespace

namespace juce {
int juce_gtkWebkitMain(int argc, const char* argv[]);
}

JUCE_CREATE_APPLICATION_DEFINE(WindowTestApp)

// As the program's own main: a start with the browser's flag is the About page's browser.
int main(int argc, char* argv[]) {
    if (argc >= 2 && std::strcmp(argv[1], "--juce-gtkwebkitfork-child") == 0)
        return juce::juce_gtkWebkitMain(argc, const_cast<const char**>(argv));
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
