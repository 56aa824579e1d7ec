#include "app/commandline.h"
#include "app/exitstatus.h"
#include "app/headless.h"
#include "app/player.h"
#include "app/windowrun.h"
#include "net/netinterface.h"
#include "net/porttext.h"

#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// A recording without a window; nothing of Qt is touched, so no display is needed.
int RunWithoutWindow(const halvorn::CommandLineOptions &options)
{
    halvorn::HeadlessOptions headless;
    headless.multicast = options.multicast.value_or(true);
    headless.port = options.port.value_or(halvorn::DefaultPort);
    headless.group = options.group;
    headless.interfaceIndex = options.interfaceIndex;
    headless.interfaceText = options.interfaceText;
    headless.source = options.source;
    headless.file = options.file.value_or(std::string());
    headless.duration = options.duration;
    headless.overwrite = options.overwrite;
    headless.bufferSize = options.bufferSize.value_or(halvorn::DefaultRecordBufferSize);
    headless.format = options.format;
    headless.rotateEvery = options.rotateEvery;
    headless.rotateSize = options.rotateSize;
    headless.keep = options.keep;
    headless.keepFree = options.keepFree;
    headless.keepFor = options.keepFor;
    if (options.statusInterval)
        headless.statusInterval = *options.statusInterval;
    headless.stripRtp = options.stripRtp;
    headless.metrics = options.metrics;
    headless.jsonLog = options.jsonLog;
    headless.also = options.also;
    headless.mergeWindow = options.mergeWindow;
    return halvorn::RunHeadless(headless);
}

// A replay: no window either.
int RunPlayer(const halvorn::CommandLineOptions &options)
{
    halvorn::PlayOptions play;
    play.file = *options.playFile;
    play.address = *halvorn::AddressFromText(options.playAddress); // checked by the parser
    play.port = options.playPort;
    play.scopeId = options.playScopeId;
    play.interfaceIndex = options.interfaceIndex;
    play.ttl = options.ttl;
    play.speed = options.speed;
    play.loopCount = options.loopCount;
    play.rateBitsPerSecond = options.rateBitsPerSecond.value_or(0);
    play.datagramSize = options.datagramSize;
    return halvorn::RunPlay(play);
}

} // namespace

int main(int argc, char *argv[])
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const halvorn::ParsedCommandLine parsed =
        halvorn::ParseCommandLine(arguments, halvorn::InterfaceIndex);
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
    if (options.playFile)
        return RunPlayer(options);
    if (options.headless)
        return RunWithoutWindow(options);
    return halvorn::RunWindow(argv[0], options);
}
