// Runs the real window's capture for the benchmark: binds PORT (unicast), records into OUTFILE,
// and stops by itself once COUNT datagrams' worth of bytes arrived or the stream went quiet.
// It can also stall the window during the capture, as a user or a desktop would, and click Stop
// at a given time to measure how long the capture takes to end. See printHelp() below.
//
// The window is live on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise.

#include "cli.h"
#include "ui/fcontrol.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr const char *kTool = "halvorn_bench";

void printHelp()
{
    std::printf(
        "Usage: halvorn_bench PORT OUTFILE COUNT [options]\n"
        "\n"
        "Starts a capture in Halvorn's window (unicast, UDP PORT, into OUTFILE) and stops it\n"
        "once COUNT datagrams of SIZE bytes arrived, or after QUIET ms without new bytes.\n"
        "\n"
        "  --size S             datagram size used for the COUNT target (default 1316)\n"
        "  --quiet-ms Q         stop after Q ms without new bytes once data arrived (default "
        "1000)\n"
        "  --stop-after-ms T    click Stop T ms after the first data instead; reports the time\n"
        "                       from the click to the end message\n"
        "  --hold-dialog-ms D   open the Set Filename dialog and keep it open D ms, then cancel "
        "it\n"
        "  --block-gui-ms B     block the window's thread B ms (a sleep inside a queued call),\n"
        "                       as a display that stops answering would\n"
        "  --stall-after-ms A   start the dialog or the block A ms after the first data\n"
        "                       (default 1000)\n"
        "  --max-seconds M      click Stop after M s whatever happens, and give up 30 s later\n"
        "                       (default 600)\n"
        "\n"
        "Prints one line:\n"
        "  received_bytes=N message=\"END MESSAGE\" [stop_latency_ms=L] [stall=KIND stall_ms=S]\n"
        "with newlines in the message written as \\n. No stall detection of its own: quiet\n"
        "time is not counted while a stall it caused is in progress.\n"
        "Exit status: 0 when the capture ended with a message, 1 otherwise, 2 on bad usage.\n");
}

struct Options
{
    QString port;
    QString out;
    qint64 count = 0;
    qint64 size = 1316;
    qint64 quietMs = 1000;
    qint64 stopAfterMs = -1;
    qint64 holdDialogMs = 0;
    qint64 blockGuiMs = 0;
    qint64 stallAfterMs = 1000;
    qint64 maxSeconds = 600;
};

Options parseOptions(int argc, char **argv)
{
    using bench::optionValue;
    using bench::parseU64;
    Options o;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const auto number = [&](const char *what, std::uint64_t min, std::uint64_t max) {
            return static_cast<qint64>(
                parseU64(kTool, what, optionValue(kTool, argc, argv, i), min, max));
        };
        if (a == "--help" || a == "-h") {
            printHelp();
            std::exit(0);
        } else if (a == "--size") {
            o.size = number("bad --size", 1, 65507);
        } else if (a == "--quiet-ms") {
            o.quietMs = number("bad --quiet-ms", 1, 86'400'000);
        } else if (a == "--stop-after-ms") {
            o.stopAfterMs = number("bad --stop-after-ms", 0, 86'400'000);
        } else if (a == "--hold-dialog-ms") {
            o.holdDialogMs = number("bad --hold-dialog-ms", 1, 86'400'000);
        } else if (a == "--block-gui-ms") {
            o.blockGuiMs = number("bad --block-gui-ms", 1, 86'400'000);
        } else if (a == "--stall-after-ms") {
            o.stallAfterMs = number("bad --stall-after-ms", 0, 86'400'000);
        } else if (a == "--max-seconds") {
            o.maxSeconds = number("bad --max-seconds", 1, 86'400);
        } else if (a.starts_with("-")) {
            bench::usageError(kTool, "unknown option", a);
        } else if (positional == 0) {
            bench::parseU64(kTool, "bad PORT", a, 1, 65535);
            o.port = QString::fromLocal8Bit(argv[i]);
            ++positional;
        } else if (positional == 1) {
            o.out = QString::fromLocal8Bit(argv[i]);
            ++positional;
        } else if (positional == 2) {
            o.count = static_cast<qint64>(bench::parseU64(kTool, "bad COUNT", a, 1, 1ull << 40));
            ++positional;
        } else {
            bench::usageError(kTool, "too many arguments", a);
        }
    }
    if (positional != 3)
        bench::usageError(kTool, "PORT, OUTFILE and COUNT are required", "");
    if (o.holdDialogMs > 0 && o.blockGuiMs > 0)
        bench::usageError(kTool, "--hold-dialog-ms and --block-gui-ms exclude each other", "");
    return o;
}

// One line per result: newlines and quotes in the message must not break it.
std::string escaped(const QString &text)
{
    std::string out;
    for (const char c : text.toStdString()) {
        if (c == '\n')
            out += "\\n";
        else if (c == '"' || c == '\\')
            out += {'\\', c};
        else
            out += c;
    }
    return out;
}

} // namespace

int main(int argc, char *argv[])
{
    const Options o = parseOptions(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication application(argc, argv);
    TForm4Control form;
    form.CheckBox4Multicast->setChecked(false);
    form.Edit4Port->setText(o.port);
    form.setDumpFileName(o.out);
    form.show();

    const qint64 expected = o.count * o.size;
    QElapsedTimer sinceChange;
    QElapsedTimer sinceFirstData;
    QElapsedTimer sinceStop;
    qint64 lastBytes = 0;
    QString endMessage;
    bool sawEndMessage = false;
    bool clickReturned = false;
    qint64 stopLatencyMs = -1;

    // The stall this run causes, if any, and how long it actually lasted.
    enum class Stall
    {
        None,
        Pending,
        Running,
        Done
    } stall = Stall::None;
    const char *stallKind = o.holdDialogMs > 0 ? "dialog" : o.blockGuiMs > 0 ? "block" : "";
    if (*stallKind)
        stall = Stall::Pending;
    QElapsedTimer stallClock;
    qint64 stallMs = -1;
    const auto stallEnded = [&] {
        stallMs = stallClock.elapsed();
        stall = Stall::Done;
        // The bytes that piled up meanwhile are not "quiet".
        sinceChange.restart();
    };

    const auto clickStop = [&] {
        if (form.Btn4Dump->text() == QLatin1String("Stop")) {
            sinceStop.start();
            form.Btn4Dump->click();
        }
    };
    // Today's capture ends inside the Dump click; one that runs on its own threads returns from
    // the click at once. Either way the run is over once the end message was answered and the
    // button no longer offers Stop.
    const auto quitWhenDone = [&] {
        if (clickReturned && sawEndMessage && form.Btn4Dump->text() != QLatin1String("Stop"))
            application.quit();
    };

    // Watches the running capture from inside the window's event processing, as a user would.
    QTimer watcher;
    // Every millisecond only when the time to the end message is measured: a watcher waking a
    // thousand times a second costs the window's thread more than any user does.
    watcher.setInterval(o.stopAfterMs >= 0 ? 1 : 10);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            if (QAbstractButton *yes = box->button(QMessageBox::Yes)) {
                yes->click(); // an overwrite question, not the end
                return;
            }
            if (sinceStop.isValid() && stopLatencyMs < 0)
                stopLatencyMs = sinceStop.elapsed();
            endMessage = box->text();
            sawEndMessage = true;
            box->accept();
            return;
        }
        if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
            if (stall == Stall::Running && stallClock.elapsed() >= o.holdDialogMs) {
                dialog->reject();
                stallEnded();
            }
            return;
        }
        quitWhenDone();
        if (form.Btn4Dump->text() != QLatin1String("Stop"))
            return;
        const qint64 bytes = form.receiveBytes();
        if (bytes != lastBytes) {
            if (!sinceFirstData.isValid())
                sinceFirstData.start();
            lastBytes = bytes;
            sinceChange.start();
        }
        if (stall == Stall::Pending && sinceFirstData.isValid() &&
            sinceFirstData.elapsed() >= o.stallAfterMs) {
            stall = Stall::Running;
            stallClock.start();
            if (o.holdDialogMs > 0) {
                // Queued, so the dialog's own event loop does not run inside this timer's call.
                QMetaObject::invokeMethod(form.Button1, &QPushButton::click, Qt::QueuedConnection);
            } else {
                QMetaObject::invokeMethod(
                    &form,
                    [&] {
                        QThread::msleep(static_cast<unsigned long>(o.blockGuiMs));
                        stallEnded();
                    },
                    Qt::QueuedConnection);
            }
        }
        const bool complete = bytes >= expected;
        const bool quiet =
            stall != Stall::Running && sinceChange.isValid() && sinceChange.elapsed() > o.quietMs;
        const bool timedStop = o.stopAfterMs >= 0 && sinceFirstData.isValid() &&
                               sinceFirstData.elapsed() >= o.stopAfterMs;
        if (complete || quiet || timedStop)
            clickStop();
    });
    watcher.start();

    bool timedOut = false;
    QTimer::singleShot(static_cast<int>(o.maxSeconds * 1000), &form, [&] {
        timedOut = true;
        clickStop();
    });
    QTimer::singleShot(static_cast<int>((o.maxSeconds + 30) * 1000), &form,
                       [&] { application.exit(1); });

    QTimer::singleShot(0, &form, [&] {
        form.Btn4Dump->click();
        clickReturned = true;
        quitWhenDone();
    });
    const int loopStatus = application.exec();

    std::printf("received_bytes=%lld message=\"%s\"", static_cast<long long>(form.receiveBytes()),
                escaped(endMessage).c_str());
    if (o.stopAfterMs >= 0)
        std::printf(" stop_latency_ms=%lld", static_cast<long long>(stopLatencyMs));
    if (*stallKind)
        std::printf(" stall=%s stall_ms=%lld", stallKind, static_cast<long long>(stallMs));
    if (timedOut)
        std::printf(" time_limit=1");
    std::printf("\n");
    return loopStatus == 0 && sawEndMessage ? 0 : 1;
}
