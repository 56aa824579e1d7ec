// The real program with its window (on Qt's offscreen platform) told to end by SIGINT, SIGTERM or
// SIGHUP, as a terminal's Ctrl+C, a closed terminal or a logout would: a running capture ends as a
// Stop click would and says so on standard error, and the program ends by itself.

#include "processtools.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <optional>

namespace {

constexpr const char *DumpFinishedLine = "Dump is finished\n";
constexpr const char *NoDataLine = "No data is received\n";

QProcessEnvironment Offscreen()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

// True when the process has a handler of its own for each of the ending signals, so one sent now
// reaches the program rather than killing it by default.
bool CatchesEndingSignals(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (!line.startsWith("SigCgt:"))
            continue;
        const qulonglong caught = line.mid(7).trimmed().toULongLong(nullptr, 16);
        // Bit n - 1 stands for signal n.
        for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
            if ((caught & (1ull << (number - 1))) == 0)
                return false;
        }
        return true;
    }
    return false;
}

} // namespace

class SessionSignalsTest : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void signalEndsCapture_data();
    void signalEndsCapture();
    void signalWithoutCaptureEndsProgram_data();
    void signalWithoutCaptureEndsProgram();
    void signalEndsCaptureThatReceivedNothing();

private:
    // The window, filled in from the command line, on its own process.
    bool startWindow(const QStringList &extra)
    {
        window.emplace(QStringLiteral(HALVORN_PROGRAM),
                       QStringList{QStringLiteral("--unicast"), QStringLiteral("--port"),
                                   QString::number(port), QStringLiteral("--file"), path} +
                           extra,
                       Offscreen());
        return window->start();
    }
    bool folderEmpty() const
    {
        return QDir(folder->path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
            .isEmpty();
    }

    std::optional<QTemporaryDir> folder;
    std::uint16_t port = 0;
    QString path;
    std::optional<RecordingProcess> window;
};

void SessionSignalsTest::init()
{
    window.reset();
    folder.emplace();
    QVERIFY(folder->isValid());
    port = FreeUdpPort();
    path = folder->filePath(QStringLiteral("a.ts"));
}

void SessionSignalsTest::signalEndsCapture_data()
{
    QTest::addColumn<int>("stopSignal");

    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGHUP") << SIGHUP;
}

void SessionSignalsTest::signalEndsCapture()
{
    QFETCH(int, stopSignal);

    QVERIFY(startWindow({QStringLiteral("--start")}));
    QVERIFY(window->waitUntilBound(port));
    const QList<QByteArray> payloads = Payloads(QList<int>(300, 1316));
    QCOMPARE(SendTaken(port, payloads), payloads.size());
    window->signal(stopSignal);
    QVERIFY(window->finish());

    const QString errors = window->standardError();
    QCOMPARE(window->exitCode(), 0);
    // Every datagram taken before the signal is in the file, which is closed by now.
    QCOMPARE(ReadFile(path), Joined(payloads));
    QVERIFY2(errors.endsWith(QLatin1String(DumpFinishedLine)), qPrintable(errors));
}

void SessionSignalsTest::signalWithoutCaptureEndsProgram_data()
{
    signalEndsCapture_data();
}

void SessionSignalsTest::signalWithoutCaptureEndsProgram()
{
    QFETCH(int, stopSignal);

    QVERIFY(startWindow({}));
    const qint64 pid = window->processId();
    QVERIFY(window->waitUntil([pid] { return CatchesEndingSignals(pid); }));
    window->signal(stopSignal);
    QVERIFY(window->finish());

    const QString errors = window->standardError();
    QCOMPARE(window->exitCode(), 0);
    QVERIFY2(!errors.contains(QLatin1String(DumpFinishedLine)) &&
                 !errors.contains(QLatin1String(NoDataLine)),
             qPrintable(errors));
    QVERIFY(folderEmpty());
}

void SessionSignalsTest::signalEndsCaptureThatReceivedNothing()
{
    QVERIFY(startWindow({QStringLiteral("--start")}));
    QVERIFY(window->waitUntilBound(port));
    window->signal(SIGINT);
    QVERIFY(window->finish());

    const QString errors = window->standardError();
    // The end text could only go to standard error, so the status tells it too.
    QCOMPARE(window->exitCode(), 1);
    QVERIFY2(errors.endsWith(QLatin1String(NoDataLine)), qPrintable(errors));
    // The empty file is removed, as after a Stop click.
    QVERIFY(folderEmpty());
}

QTEST_GUILESS_MAIN(SessionSignalsTest)
#include "tst_sessionsignals.moc"
