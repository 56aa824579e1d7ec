#pragma once

// Recording without a window: the same capture, file and end texts as the window's, reported on
// standard error. No Qt here, so a headless run needs no display and loads no GUI plugin.

#include "app/exitstatus.h"
#include "app/statusline.h"
#include "capture/capturesession.h"
#include "capture/logtext.h"
#include "capture/startoptions.h"
#include "capture/streamevents.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvorn {

// Records until SIGINT, SIGTERM or SIGHUP arrives (SIGHUP not when it was ignored at the start, as
// under nohup) or the duration has passed, then reports the end on statusFd as the window would,
// and returns the ExitStatus. The status line and every message go to statusFd; the recording
// goes to the file.
int RunHeadless(const RecordingOptions &options, int statusFd = 2);

} // namespace halvorn
