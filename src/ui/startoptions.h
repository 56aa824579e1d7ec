#pragma once

#include "capture/startoptions.h"

class TForm4Control;

namespace halvorn {

// Fills the window's fields from the command line, as if the user had typed and picked them;
// what the command line leaves out keeps the window's own default. --start is not done here:
// it needs the shown window (see StartCaptureWhenShown).
void ApplyStartOptions(TForm4Control &form, const StartOptions &options);

// Clicks Dump once the event loop runs, so the capture starts with the window on screen.
void StartCaptureWhenShown(TForm4Control &form);

} // namespace halvorn
