#include "app/windowrun.h"

#include "app/application.h"
#include "app/display.h"
#include "app/exitstatus.h"
#include "app/exposition.h"
#include "app/metricsserver.h"
#include "app/sessionsignals.h"
#include "app/statusline.h"
#include "capture/telemetry.h"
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

    // Listening before anything of the window exists: a port in use ends the program at once.
    Telemetry telemetry;
    // Labelled as the command line names the stream: a group only when it names one.
    const ReceiverSettings &first = options.recording.receiver;
    const std::optional<ListenAddress> &served = options.recording.metrics;
    const MetricLabels labels =
        StreamLabels(first.multicast, options.named.group ? first.addressText : std::string(),
                     first.port, first.sourceAddress);
    MetricsServer metrics(
        [&telemetry, &labels] { return ExpositionText(telemetry.sample(), labels); });
    if (served) {
        std::string reason;
        if (!metrics.start(*served, reason)) {
            Complain(2, MetricsFaultText(*served, reason));
            return ExitSocketFault;
        }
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
        Form4Control.captureRun().setTelemetry(served ? &telemetry : nullptr);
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
