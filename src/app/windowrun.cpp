#include "app/windowrun.h"

#include "app/application.h"
#include "app/display.h"
#include "app/exitstatus.h"
#include "app/sessionsignals.h"
#include "ui/fcontrol.h"
#include "ui/startoptions.h"

#include <QIcon>

#include <cstdio>
#include <exception>
#include <optional>

namespace halvorn {

const bool HasWindow = true;

int RunWindow(char *programPath, const StartOptions &options)
{
    // Qt would abort the program with a page of advice; one line says what to do instead.
    if (const std::optional<std::string> reason = MissingDisplay(CurrentDisplayEnvironment())) {
        std::fprintf(stderr, "%s\n", NoDisplayText(*reason).c_str());
        return ExitNoDisplay;
    }

    // Qt sees no arguments: the command line is the program's own, read in full before.
    int qtArgc = 1;
    char *qtArgv[] = {programPath, nullptr};
    HalvornApplication application(qtArgc, qtArgv);
    // The installed icon, where the icon theme has it.
    application.setWindowIcon(QIcon::fromTheme(QStringLiteral("halvorn")));
    int status = ExitComplete;
    try {
        TForm4Control Form4Control;
        ApplyStartOptions(Form4Control, options);
        SessionSignals endingSignals;
        QObject::connect(&endingSignals, &SessionSignals::sessionEnding, &Form4Control,
                         &TForm4Control::endSession);
        Form4Control.show();
        if (options.start)
            StartCaptureWhenShown(Form4Control);
        application.exec();
        // A capture whose end could only be told on standard error (the program was ending)
        // tells it in the status too.
        if (const std::optional<CaptureEnd> end = Form4Control.endOnStandardError())
            status = ExitStatusOf(*end);
    } catch (const std::exception &error) {
        ShowErrorBox(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        ShowErrorBox(QString());
    }
    return status;
}

} // namespace halvorn
