// The desktop program: no command-line arguments; everything starts from the application
// object.
#include "app/ui/application.h"

START_JUCE_APPLICATION(JUCELumivexer)
