#include "app/windowrun.h"

#include "app/commandline.h"

#include <cstdio>

namespace halvorn {

const bool HasWindow = false;

// A server build has no window to open: asking for one is a usage error.
int RunWindow(char *, const StartOptions &)
{
    std::fprintf(stderr,
                 "%s: this build has no window; record with --headless, or send with --play\n"
                 "Try '%s --help' for more information.\n",
                 ProgramName, ProgramName);
    return ExitUsage;
}

} // namespace halvorn
