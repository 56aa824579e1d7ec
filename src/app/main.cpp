#include "app/application.h"
#include "app/commandline.h"
#include "app/exitstatus.h"
#include "app/headless.h"
#include "app/sessionsignals.h"
#include "capture/netinterface.h"
#include "capture/porttext.h"
#include "ui/fcontrol.h"
#include "ui/startoptions.h"

#include <QIcon>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

// The window, with what the command line filled in. Returns the program's exit status.
int RunWindow(char *programPath, const halvorn::CommandLineOptions &options)
{
    // Qt sees no arguments: the command line is the program's own, read in full above.
    int qtArgc = 1;
    char *qtArgv[] = {programPath, nullptr};
    halvorn::HalvornApplication application(qtArgc, qtArgv);
    // The installed icon, where the icon theme has it.
    application.setWindowIcon(QIcon::fromTheme(QStringLiteral("halvorn")));
    int status = halvorn::ExitComplete;
    try {
        TForm4Control Form4Control;
        halvorn::ApplyStartOptions(Form4Control, options);
        halvorn::SessionSignals endingSignals;
        QObject::connect(&endingSignals, &halvorn::SessionSignals::sessionEnding, &Form4Control,
                         &TForm4Control::endSession);
        Form4Control.show();
        if (options.start)
            halvorn::StartCaptureWhenShown(Form4Control);
        application.exec();
        if (const std::optional<halvorn::CaptureEnd> end = Form4Control.endOnStandardError())
            status = halvorn::ExitStatusOf(*end);
    } catch (const std::exception &error) {
        halvorn::ShowErrorBox(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        halvorn::ShowErrorBox(QString());
    }
    return status;
}

// A recording without a window; nothing of Qt is touched, so no display is needed.
int RunWithoutWindow(const halvorn::CommandLineOptions &options)
{
    halvorn::HeadlessOptions headless;
    headless.multicast = options.multicast.value_or(true);
    headless.port = options.port.value_or(halvorn::DefaultPort);
    headless.group = options.group;
    headless.interfaceIndex = options.interfaceIndex;
    headless.source = options.source;
    headless.file = options.file.value_or(std::string());
    headless.duration = options.duration;
    headless.overwrite = options.overwrite;
    return halvorn::RunHeadless(headless);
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
        std::fputs(halvorn::HelpText(halvorn::ProgramName).c_str(), stdout);
        return halvorn::ExitComplete;
    }
    if (options.version) {
        std::fputs(halvorn::VersionText().c_str(), stdout);
        return halvorn::ExitComplete;
    }
    if (options.headless)
        return RunWithoutWindow(options);
    return RunWindow(argv[0], options);
}
