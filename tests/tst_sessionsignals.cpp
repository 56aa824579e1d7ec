// The real program with its window (on Qt's offscreen platform) told to end by SIGINT, SIGTERM or
// SIGHUP, as a terminal's Ctrl+C, a closed terminal or a logout would: a running capture ends as a
// Stop click would and says so on standard error, and the program ends by itself.

#include "mounttools.h"
#include "processtools.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>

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
    void hangupIgnoredUnderNohup();
    void pipeReaderGoneIsWriteFault();
    void repeatedSignalWhileDiskFrozen();

private:
    // The window, filled in from the command line, on its own process.
    bool startWindow(const QStringList &extra) { return startWindowWith(extra, {}); }
    // The same, with the child set up before the program runs (async-signal-safe calls only).
    bool startWindowWith(const QStringList &extra, std::function<void()> childSetup)
    {
        window.emplace(QStringLiteral(HALVORN_PROGRAM),
                       QStringList{QStringLiteral("--unicast"), QStringLiteral("--port"),
                                   QString::number(port), QStringLiteral("--file"), path} +
                           extra,
                       Offscreen());
        if (childSetup)
            window->setChildSetup(std::move(childSetup));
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

void SessionSignalsTest::hangupIgnoredUnderNohup()
{
    QVERIFY(startWindowWith({QStringLiteral("--start")}, [] { signal(SIGHUP, SIG_IGN); }));
    QVERIFY(window->waitUntilBound(port));
    const QList<QByteArray> before = Payloads(QList<int>(20, 1316));
    QCOMPARE(SendTaken(port, before), before.size());
    window->signal(SIGHUP);
    // Time enough for a stopped capture to have closed its socket.
    QVERIFY(!window->finishesWithin(500));
    QVERIFY(UdpPortBound(port));
    const QList<QByteArray> after = Payloads(QList<int>(20, 700));
    QCOMPARE(SendTaken(port, after), after.size());
    window->signal(SIGINT);
    QVERIFY(window->finish());

    const QString errors = window->standardError();
    QCOMPARE(window->exitCode(), 0);
    QCOMPARE(ReadFile(path), Joined(before) + Joined(after));
    QVERIFY2(errors.endsWith(QLatin1String(DumpFinishedLine)), qPrintable(errors));
}

void SessionSignalsTest::pipeReaderGoneIsWriteFault()
{
    // The dump is a pipe, read for a while by a program that then goes away.
    const QByteArray fifo = QFile::encodeName(path);
    QCOMPARE(mkfifo(fifo.constData(), 0600), 0);
    const int reader = open(fifo.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(reader != -1);
    // A pipe holds no recording: replacing it needs no question.
    QVERIFY(startWindow({QStringLiteral("--start"), QStringLiteral("--overwrite")}));
    QVERIFY(window->waitUntilBound(port));
    const QList<QByteArray> first = Payloads(QList<int>(10, 1316));
    QCOMPARE(SendTaken(port, first), first.size());
    QByteArray read;
    QVERIFY(window->waitUntil([&] {
        char chunk[65536];
        for (ssize_t got; (got = ::read(reader, chunk, sizeof chunk)) > 0;)
            read.append(chunk, got);
        return read.size() >= Joined(first).size();
    }));
    QCOMPARE(read, Joined(first));
    close(reader);

    const QList<QByteArray> second = Payloads(QList<int>(10, 700));
    QCOMPARE(SendTaken(port, second), second.size());
    // The failed write is reported, in a box nobody here answers; the program lives on.
    QVERIFY(!window->finishesWithin(1500));
    window->signal(SIGINT);
    QVERIFY(window->finish());

    const QString errors = window->standardError();
    QCOMPARE(window->exitCode(), 5);
    QVERIFY2(errors.endsWith(QStringLiteral("file write fault\n")), qPrintable(errors));
    QVERIFY(!errors.contains(QLatin1String(DumpFinishedLine)));
}

void SessionSignalsTest::repeatedSignalWhileDiskFrozen()
{
    PrivateMount disk;
    if (const QString reason = disk.mountFreezable(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    path = disk.filePath(QStringLiteral("a.ts"));
    QVERIFY(startWindow({QStringLiteral("--start")}));
    QVERIFY(window->waitUntilBound(port));
    QVERIFY(window->waitUntil([this] { return QFileInfo::exists(path); }));
    QVERIFY(disk.freeze());
    const QList<QByteArray> payloads = Payloads(QList<int>(100, 1316));
    QCOMPARE(SendTaken(port, payloads), payloads.size());

    window->signal(SIGTERM);
    QVERIFY(!window->finishesWithin(500));
    QString errors = window->standardError();
    QVERIFY2(!errors.contains(QLatin1String("still writing")), qPrintable(errors));
    // Told again while the disk holds the end up: it says what it waits for, and still waits.
    window->signal(SIGTERM);
    const QString waiting =
        QStringLiteral("still writing what was received to '%1'; the program ends once all of "
                       "it is written\n")
            .arg(path);
    QVERIFY(window->waitUntil([&] {
        errors += window->standardError();
        return errors.contains(waiting);
    }));
    QVERIFY(!window->finishesWithin(300));
    QVERIFY(disk.thaw());
    QVERIFY(window->finish());

    errors += window->standardError();
    QCOMPARE(window->exitCode(), 0);
    QVERIFY2(errors.endsWith(waiting + QLatin1String(DumpFinishedLine)), qPrintable(errors));
    QCOMPARE(ReadFile(path), Joined(payloads));
}

QTEST_GUILESS_MAIN(SessionSignalsTest)
#include "tst_sessionsignals.moc"
