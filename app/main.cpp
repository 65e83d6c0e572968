// The desktop program: no command-line arguments; everything starts from the application
// object. The About page's browser runs in a child process, which is this program started
// again with the browser's flag: that start goes straight to the browser.
#include <cstring>

#include "app/ui/application.h"
#include "platform/memory.h"

namespace juce {
int juce_gtkWebkitMain(int argc, const char* argv[]);
}

JUCE_CREATE_APPLICATION_DEFINE(JUCELumivexer)

int main(int argc, char* argv[]) {
    if (argc >= 2 && std::strcmp(argv[1], "--juce-gtkwebkitfork-child") == 0)
        return juce::juce_gtkWebkitMain(argc, const_cast<const char**>(argv));
    // Tile and decode buffers are freed and asked for again all through a conversion.
    vd_platform::keepFreedMemoryForReuse();
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
