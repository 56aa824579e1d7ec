/*
 * Turns the command line into one run and returns that run's result as the process's exit status.
 * A parse error ends it first, then help, version, replay, headless recording and the window are
 * tried in that order, and the first match wins.
 */
#include "app/commandline.h"
#include "app/exitstatus.h"
#include "app/headless.h"
#include "app/player.h"
#include "app/windowrun.h"
#include "net/netinterface.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char *argv[])
{
    // Leaves out argv[0], so an argc of 3 gives two strings.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const halvorn::ParsedCommandLine parsed =
        halvorn::ParseCommandLine(arguments, halvorn::InterfaceIndex);
    // Checked before any option is read, so a faulty command line that also asks for help gets the
    // error and ExitUsage.
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "%s\nTry '%s --help' for more information.\n", parsed.error.c_str(),
                     halvorn::ProgramName);
        return halvorn::ExitUsage;
    }
    const halvorn::CommandLineOptions &options = parsed.options;
    if (options.help) {
        const halvorn::HelpFor build =
            halvorn::HasWindow ? halvorn::HelpFor::WindowBuild : halvorn::HelpFor::ServerBuild;
        std::fputs(halvorn::HelpText(halvorn::ProgramName, build).c_str(), stdout);
        return halvorn::ExitComplete;
    }
    if (options.version) {
        std::fputs(halvorn::VersionText().c_str(), stdout);
        return halvorn::ExitComplete;
    }
    // Neither a replay nor a headless recording touches anything of Qt: no display is needed.
    if (options.play)
        return halvorn::RunPlay(*options.play);
    if (options.headless)
        return halvorn::RunHeadless(options.recording);
    // The arguments were copied without argv[0], so it is handed over separately.
    return halvorn::RunWindow(argv[0], options);
}
