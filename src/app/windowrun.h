#pragma once

// Opening the window, kept apart from main so that a build without Qt can leave it out: such a
// build links a RunWindow that refuses instead (windowrun_none.cpp).

#include "capture/startoptions.h"

namespace halvorn {

// Runs the window with what the command line filled in, until it closes. Returns the program's
// exit status: ExitNoDisplay, before Qt is touched, where no display can be reached.
int RunWindow(char *programPath, const StartOptions &options);

// Whether this build has the window: what its --help offers.
extern const bool HasWindow;

} // namespace halvorn
