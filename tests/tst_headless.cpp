// Recording without a window. Each run is a process of its own (headless_driver), so the stop
// signals reach it alone: real sockets on 127.0.0.1, real files in a temporary folder.

#include "app/headless.h"
#include "capture/endtext.h"
#include "capture/findinglog.h"
#include "logtools.h"
#include "mounttools.h"
#include "processtools.h"
#include "streamgen.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>

#include <csignal>
#include <ctime>
#include <optional>

using namespace halvorn;

namespace {

QList<int> Repeated(int size, int count)
{
    return QList<int>(count, size);
}

// A socket the test holds on the port (every local address), so no one else can bind it.
class PortHolder
{
public:
    explicit PortHolder(std::uint16_t port) : fd(socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in any = LoopbackAddress(port);
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        bound = bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0;
    }
    ~PortHolder() { close(fd); }
    bool bound = false;

private:
    int fd;
};

// No display at all: a headless run must not need one.
QProcessEnvironment WithoutDisplay()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    return environment;
}

// One headless run of the driver.
class Recording : public RecordingProcess
{
public:
    explicit Recording(const QStringList &arguments)
        : RecordingProcess(QStringLiteral(HEADLESS_DRIVER), arguments, WithoutDisplay())
    {
    }

    // Whether the running driver has any Qt library mapped.
    bool loadsQt() const
    {
        return ReadFile(QStringLiteral("/proc/%1/maps").arg(processId())).contains("libQt");
    }
};

QStringList UnicastArguments(std::uint16_t port, const QString &file)
{
    return {QStringLiteral("--unicast"), QStringLiteral("--port"), QString::number(port),
            QStringLiteral("--file"), file};
}

// The files a log says were removed by a rule ("keeping 64K free", "keeping the newest 2"), in
// order, each with the size it was said to have.
QList<std::pair<QString, qint64>> RemovedFiles(const QString &log, const QString &rule)
{
    const QRegularExpression line(QStringLiteral("^removed (.*): ([0-9,]+) bytes \\(%1\\)$")
                                      .arg(QRegularExpression::escape(rule)),
                                  QRegularExpression::MultilineOption);
    QList<std::pair<QString, qint64>> removed;
    for (const QRegularExpressionMatch &match : line.globalMatch(log))
        removed.append({match.captured(1), match.captured(2).remove(u',').toLongLong()});
    return removed;
}

qint64 RemovedBytes(const QString &log, const QString &rule)
{
    qint64 bytes = 0;
    for (const auto &[name, size] : RemovedFiles(log, rule))
        bytes += size;
    return bytes;
}

// A socket that sends from one address and port of its own, as an encoder does.
class SendingSocket
{
public:
    explicit SendingSocket(const char *address) : fd(socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in from = LoopbackAddress(0, address);
        bound = bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0;
        socklen_t length = sizeof from;
        getsockname(fd, reinterpret_cast<sockaddr *>(&from), &length);
        name = QStringLiteral("%1:%2").arg(QString::fromLatin1(address)).arg(ntohs(from.sin_port));
    }
    ~SendingSocket() { close(fd); }
    SendingSocket(const SendingSocket &) = delete;
    SendingSocket &operator=(const SendingSocket &) = delete;

    int send(std::uint16_t port, const QList<QByteArray> &payloads) const
    {
        return SendOn(fd, LoopbackAddress(port), payloads);
    }

    bool bound = false;
    QString name;

private:
    int fd;
};

QByteArray Bytes(const std::string &bytes)
{
    return QByteArray::fromStdString(bytes);
}

// The last status line's figures for a count of bytes.
QString BytesText(qsizetype bytes)
{
    return QString::fromStdString(GroupedNumber(static_cast<std::uint64_t>(bytes), ",")) +
           QStringLiteral(" bytes in ");
}

} // namespace

class HeadlessTest : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void statusLineText_data();
    void statusLineText();
    void mediaDeliveryIndexTexts();
    void logTimeText_data();
    void logTimeText();
    void eventTexts_data();
    void eventTexts();
    void hourOfSilence();
    void lossesTold();

    void recordedUntilStopped_data();
    void recordedUntilStopped();
    void hangupIgnoredUnderNohup();
    void incompleteIsReported_data();
    void incompleteIsReported();
    void noData_data();
    void noData();
    void nothingRecorded();

    void existingFileRefused();
    void existingFileReplaced();
    void fileCannotBeCreated_data();
    void fileCannotBeCreated();
    void writeFault();
    void replacedInPlace_data();
    void replacedInPlace();
    void killedBeforeFirstWriteLeavesOldFile();
    void onlyItsOwnEmptyFileRemoved_data();
    void onlyItsOwnEmptyFileRemoved();
    void newFileAndFolderSynced();
    void repeatedStopWhileDiskFrozen();
    void socketNotInherited();

    void standardOutput();
    void standardOutputClosed();

    void bufferCannotBeReserved();
    void socketFault_data();
    void socketFault();

    void statusRefreshedInPlaceOnTerminal();
    void logTellsPauses();
    void cutIntoFiles();
    void restartsIntoTakenNames();
    void twentyCutsInOneSecond();
    void keepFreeOnAFullDisk();
    void keepFreeWithNothingLeftToDelete();
    void keepFreeWhenANewFileMeetsAFullDisk();
    void keepForInASilence();
    void foldersInThePattern();
    void ageAndFreeSpaceRules_data();
    void ageAndFreeSpaceRules();
    void runWithoutDataDeletesNothing();
    void findingLogTellsEachKindAtOnceThenEveryTenSeconds();
    void damageEventsWithTimes();
    void eachKindOfDamageTold_data();
    void eachKindOfDamageTold();
    void standardOutputIsNotCut();

    void streamFindings_data();
    void streamFindings();
    void realEncoder_data();
    void realEncoder();

private:
    // A fresh folder for each case, so nothing one leaves behind is seen by the next.
    std::optional<QTemporaryDir> folder;
    std::uint16_t port = 0;
};

void HeadlessTest::init()
{
    folder.emplace();
    QVERIFY(folder->isValid());
    port = FreeUdpPort();
}

void HeadlessTest::statusLineText_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<double>("bitsPerSecond");
    QTest::addColumn<int>("columns");
    QTest::addColumn<QString>("expected");

    QTest::newRow("start") << "a.ts" << 0ll << 0ll << 0.0 << 0
                           << "a.ts: 0 bytes in 00:00:00, 0.00 Mbit/s";
    QTest::newRow("standard output") << StandardOutputName << 999ll << 999ll << 7992.0 << 0
                                     << "standard output: 999 bytes in 00:00:00, 0.01 Mbit/s";
    QTest::newRow("grouped, seconds cut, rate rounded")
        << "rec/a.ts" << 1234567ll << 65999ll << 12345678.0 << 0
        << "rec/a.ts: 1,234,567 bytes in 00:01:05, 12.35 Mbit/s";
    QTest::newRow("rate under half a hundredth") << "a.ts" << 1000ll << 1000ll << 4999.0 << 0
                                                 << "a.ts: 1,000 bytes in 00:00:01, 0.00 Mbit/s";
    QTest::newRow("gigabit") << "a.ts" << 187500000ll << 1000ll << 1.5e9 << 0
                             << "a.ts: 187,500,000 bytes in 00:00:01, 1500.00 Mbit/s";
    QTest::newRow("hours past a day are not wrapped")
        << "a.ts" << 1ll << 360123000ll << 0.0 << 0 << "a.ts: 1 bytes in 100:02:03, 0.00 Mbit/s";
    QTest::newRow("every digit past a double's")
        << "a.ts" << 9007199254740993ll << 0ll << 0.0 << 0
        << "a.ts: 9,007,199,254,740,993 bytes in 00:00:00, 0.00 Mbit/s";

    // The line below is 44 characters: it fits in 45 columns, leaving the last one empty.
    QTest::newRow("fits the terminal") << "abcdefghij" << 0ll << 0ll << 0.0 << 45
                                       << "abcdefghij: 0 bytes in 00:00:00, 0.00 Mbit/s";
    QTest::newRow("name loses its start")
        << "abcdefghij" << 0ll << 0ll << 0.0 << 44 << "...efghij: 0 bytes in 00:00:00, 0.00 Mbit/s";
    QTest::newRow("name cut between characters, not bytes")
        << QStringLiteral("ÅÄÖåäö.ts") << 0ll << 0ll << 0.0 << 42
        << QStringLiteral("...ö.ts: 0 bytes in 00:00:00, 0.00 Mbit/s");
    QTest::newRow("no room for the name")
        << "abcdefghij" << 0ll << 0ll << 0.0 << 38 << "0 bytes in 00:00:00, 0.00 Mbit/s";
    QTest::newRow("figures lose their end")
        << "abcdefghij" << 0ll << 0ll << 0.0 << 20 << "0 bytes in 00:00:00";
    QTest::newRow("one column") << "a.ts" << 0ll << 0ll << 0.0 << 1 << "";
}

void HeadlessTest::statusLineText()
{
    QFETCH(QString, name);
    QFETCH(qint64, bytes);
    QFETCH(qint64, elapsedMs);
    QFETCH(double, bitsPerSecond);
    QFETCH(int, columns);
    QFETCH(QString, expected);

    QCOMPARE(
        QString::fromStdString(StatusLineText(name.toStdString(), bytes, elapsedMs, bitsPerSecond,
                                              static_cast<std::size_t>(columns))),
        expected);
}

void HeadlessTest::mediaDeliveryIndexTexts()
{
    // The last second's index in the status line and its JSON object; the worst second's, with
    // its local time, before the end text.
    MdiFigures figures;
    figures.intervals = 3;
    figures.tsPackets = 6650;
    figures.delayFactorNs = 3'249'999;
    const std::optional<MdiFigures> mdi = figures;
    QCOMPARE(QString::fromStdString(StatusLineText("a.ts", 1316, 1000, 10528, 0, {}, mdi)),
             QStringLiteral("a.ts: 1,316 bytes in 00:00:01, 0.01 Mbit/s, MDI 3.2:0"));
    const QString line = QString::fromStdString(JsonLogLine(
        "2026-01-31T14:03:08.000+00:00", StatusRecord("a.ts", 1316, 1000, 10528, {}, mdi)));
    QVERIFY2(line.contains(QStringLiteral("\"text\":\"a.ts: 1,316 bytes in 00:00:01, 0.01 Mbit/s, "
                                          "MDI 3.2:0\"")),
             qPrintable(line));
    QVERIFY2(line.contains(QStringLiteral("\"mdi_delay_factor_seconds\":0.003249999,"
                                          "\"mdi_media_loss_rate\":0}")),
             qPrintable(line));
    // Before its first whole second the stream has no index yet.
    QVERIFY(!QString::fromStdString(StatusLineText("a.ts", 0, 0, 0, 0, {}, MdiFigures{}))
                 .contains(QStringLiteral("MDI")));

    figures.delayFactorNs = 48'000'000;
    figures.lostPackets = 7;
    figures.startNs = 1'769'868'187'250'000'000; // 2026-01-31 14:03:07.25 UTC
    const QByteArray zone = qgetenv("TZ");
    qputenv("TZ", "UTC");
    tzset();
    const QString worst = QString::fromStdString(WorstMdiText(figures));
    if (zone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", zone);
    tzset();
    QCOMPARE(worst, QStringLiteral("Media Delivery Index at worst 48.0:7 at 14:03:07"));
}

void HeadlessTest::logTimeText_data()
{
    QTest::addColumn<int>("offset"); // seconds east of UTC
    QTest::addColumn<int>("milliseconds");
    QTest::addColumn<QString>("expected");

    QTest::newRow("UTC") << 0 << 0 << "2024-01-31T14:05:09.000+00:00";
    QTest::newRow("east") << 3600 << 7 << "2024-01-31T14:05:09.007+01:00";
    QTest::newRow("west, half hours")
        << -(3 * 3600 + 1800) << 999 << "2024-01-31T14:05:09.999-03:30";
    QTest::newRow("5:45") << (5 * 3600 + 45 * 60) << 120 << "2024-01-31T14:05:09.120+05:45";
}

void HeadlessTest::logTimeText()
{
    QFETCH(int, offset);
    QFETCH(int, milliseconds);
    QFETCH(QString, expected);

    tm local{};
    local.tm_year = 124;
    local.tm_mon = 0;
    local.tm_mday = 31;
    local.tm_hour = 14;
    local.tm_min = 5;
    local.tm_sec = 9;
    local.tm_gmtoff = offset;
    QCOMPARE(QString::fromStdString(LogTimeText(local, milliseconds)), expected);
}

void HeadlessTest::eventTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    using std::chrono::seconds;
    const auto text = [](const std::string &value) { return QString::fromStdString(value); };
    QTest::newRow("silence") << text(SilenceText(seconds(3))) << "no datagrams for 3 s";
    QTest::newRow("minutes") << text(SilenceText(seconds(600))) << "no datagrams for 10 min 0 s";
    QTest::newRow("again") << text(DatagramsAgainText(seconds(12), false))
                           << "datagrams again after 12 s";
    QTest::newRow("first") << text(DatagramsAgainText(seconds(59), true))
                           << "first datagrams after 59 s";
    QTest::newRow("hours not wrapped") << text(DurationText(seconds(90061))) << "25 h 1 min 1 s";
    QTest::newRow("an hour") << text(DurationText(seconds(3600))) << "1 h 0 min 0 s";
    QTest::newRow("queue") << text(LossGrowthText(LossKind::QueueOverflow, 12, 1037))
                           << "12 datagrams lost: the system's receive queue overflowed "
                              "(1,037 in all)";
    QTest::newRow("buffer") << text(LossGrowthText(LossKind::BufferOverflow, 1, 1))
                            << "1 datagram lost: the recording buffer was full (1 in all)";
    QTest::newRow("oversized") << text(LossGrowthText(LossKind::Oversized, 2, 5))
                               << "2 datagrams longer than 1880 bytes skipped (5 in all)";
}

void HeadlessTest::eventTexts()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(text, expected);
}

void HeadlessTest::hourOfSilence()
{
    // Readings every 100 ms, as the run makes them: a stream, an hour of nothing, the stream.
    using namespace std::chrono;
    const StreamEvents::Clock::time_point start{};
    StreamEvents events(start);
    CaptureCounts counts;
    QStringList log;
    // Readings that show a silence (the status line then gives way), in the silence and not.
    int silentInSilence = 0;
    int silentInStream = 0;
    const auto readEvery100ms = [&](milliseconds from, milliseconds to, bool arriving) {
        for (milliseconds at = from; at < to; at += milliseconds(100)) {
            if (arriving)
                ++counts.datagrams;
            for (const std::string &event : events.update(start + at, counts))
                log << QStringLiteral("%1 %2")
                           .arg(duration_cast<seconds>(at).count())
                           .arg(QString::fromStdString(event));
            if (events.silent())
                ++(arriving ? silentInStream : silentInSilence);
        }
    };
    readEvery100ms(milliseconds(0), seconds(60), true);
    readEvery100ms(seconds(60), seconds(60 + 3600), false);
    readEvery100ms(seconds(60 + 3600), seconds(60 + 3600 + 60), true);

    // The last datagram was seen at 59.9 s: one line as the silence starts, one every ten
    // minutes of it, one as it ends.
    QCOMPARE(log, (QStringList{
                      QStringLiteral("62 no datagrams for 3 s"),
                      QStringLiteral("659 no datagrams for 10 min 0 s"),
                      QStringLiteral("1259 no datagrams for 20 min 0 s"),
                      QStringLiteral("1859 no datagrams for 30 min 0 s"),
                      QStringLiteral("2459 no datagrams for 40 min 0 s"),
                      QStringLiteral("3059 no datagrams for 50 min 0 s"),
                      QStringLiteral("3659 no datagrams for 1 h 0 min 0 s"),
                      QStringLiteral("3660 datagrams again after 1 h 0 min 0 s"),
                  }));
    QCOMPARE(silentInStream, 0);
    // From 62.9 s to 3659.9 s.
    QCOMPARE(silentInSilence, 35971);
}

void HeadlessTest::lossesTold()
{
    // A loss is told at once, then at most every ten seconds while it keeps growing; what is
    // left at the end is told then.
    using namespace std::chrono;
    const StreamEvents::Clock::time_point start{};
    StreamEvents events(start);
    CaptureCounts counts;
    const auto read = [&](milliseconds at) {
        ++counts.datagrams;
        QStringList told;
        for (const std::string &event : events.update(start + at, counts))
            told << QString::fromStdString(event);
        return told;
    };
    QCOMPARE(read(milliseconds(100)), QStringList());
    counts.queueOverflows = 5;
    counts.oversized = 1;
    QCOMPARE(read(milliseconds(200)),
             (QStringList{QStringLiteral(
                              "5 datagrams lost: the system's receive queue overflowed (5 in all)"),
                          QStringLiteral("1 datagram longer than 1880 bytes skipped (1 in all)")}));
    counts.queueOverflows = 9;
    QCOMPARE(read(seconds(5)), QStringList());
    counts.queueOverflows = 12;
    QCOMPARE(read(milliseconds(10200)),
             QStringList{QStringLiteral(
                 "7 datagrams lost: the system's receive queue overflowed (12 in all)")});
    counts.bufferOverflows = 2;
    counts.queueOverflows = 13;
    QCOMPARE(
        read(milliseconds(10300)),
        QStringList{QStringLiteral("2 datagrams lost: the recording buffer was full (2 in all)")});
    std::vector<std::string> atEnd = events.pendingLosses(counts);
    QCOMPARE(atEnd, std::vector<std::string>{
                        "1 datagram lost: the system's receive queue overflowed (13 in all)"});
    QVERIFY(events.pendingLosses(counts).empty());
}

void HeadlessTest::recordedUntilStopped_data()
{
    QTest::addColumn<int>("stopSignal"); // 0: the duration ends the recording
    QTest::addColumn<int>("durationMs");
    QTest::addColumn<QList<int>>("sizes");

    QTest::newRow("SIGINT") << SIGINT << 0 << Repeated(1316, 300);
    QTest::newRow("SIGTERM") << SIGTERM << 0 << QList<int>{1, MaxDatagramSize, 7};
    QTest::newRow("SIGHUP") << SIGHUP << 0 << QList<int>{188, 1500, 2, 1880, 1316, 64, 1000};
    QTest::newRow("duration") << 0 << 1500 << Repeated(188, 500);
}

void HeadlessTest::recordedUntilStopped()
{
    QFETCH(int, stopSignal);
    QFETCH(int, durationMs);
    QFETCH(QList<int>, sizes);

    const QString path = folder->filePath(QStringLiteral("a.ts"));
    QStringList arguments = UnicastArguments(port, path);
    if (durationMs > 0)
        arguments << QStringLiteral("--duration-ms") << QString::number(durationMs);
    Recording recording(arguments);
    QElapsedTimer sinceStart;
    sinceStart.start();
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    QVERIFY(!recording.loadsQt());

    const QList<QByteArray> payloads = Payloads(sizes);
    QCOMPARE(SendTaken(port, payloads), payloads.size());
    if (stopSignal != 0)
        recording.signal(stopSignal);
    QVERIFY(recording.finish());

    if (durationMs > 0)
        QVERIFY(sinceStart.elapsed() >= durationMs);
    const QString errors = Unstamped(recording.standardError());
    QCOMPARE(recording.exitCode(), int(ExitComplete));
    QCOMPARE(ReadFile(path), Joined(payloads));
    QVERIFY2(errors.endsWith(QStringLiteral("\nDump is finished\n")), qPrintable(errors));
    // The last status line, with every byte; plain lines, since standard error is no terminal.
    QVERIFY2(errors.contains(path + QStringLiteral(": ") + BytesText(Joined(payloads).size())),
             qPrintable(errors));
    QVERIFY(!errors.contains(QLatin1Char('\r')));
    QVERIFY(recording.standardOutput().isEmpty());
}

void HeadlessTest::hangupIgnoredUnderNohup()
{
    const QString path = folder->filePath(QStringLiteral("a.ts"));
    Recording recording(UnicastArguments(port, path));
    recording.setChildSetup([] { signal(SIGHUP, SIG_IGN); });
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    const QList<QByteArray> before = Payloads(Repeated(1316, 20));
    QCOMPARE(SendTaken(port, before), before.size());
    recording.signal(SIGHUP);
    // Time enough for a stopped run to have closed its socket.
    QVERIFY(!recording.finishesWithin(500));
    const QList<QByteArray> after = Payloads(Repeated(700, 20));
    QCOMPARE(SendTaken(port, after), after.size());
    recording.signal(SIGINT);
    QVERIFY(recording.finish());

    QCOMPARE(recording.exitCode(), int(ExitComplete));
    QCOMPARE(ReadFile(path), Joined(before) + Joined(after));
}

void HeadlessTest::incompleteIsReported_data()
{
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<int>("bufferSize"); // 0: the default
    QTest::addColumn<QList<int>>("kept");
    QTest::addColumn<QString>("loss");
    QTest::addColumn<QString>("event"); // the end of the log's last line for that loss

    QTest::newRow("oversized") << QList<int>{100, MaxDatagramSize + 1, 300, 4000} << 0
                               << QList<int>{0, 2}
                               << "2 datagrams longer than 1880 bytes were skipped."
                               << " longer than 1880 bytes skipped (2 in all)";
    // A datagram larger than the whole buffer never fits; the smaller ones around it do.
    QTest::newRow("buffer full") << QList<int>{500, 1500, 500} << 1200 << QList<int>{0, 2}
                                 << "1 datagram was lost because the recording buffer was full "
                                    "(the file was not written fast enough)."
                                 << "1 datagram lost: the recording buffer was full (1 in all)";
}

void HeadlessTest::incompleteIsReported()
{
    QFETCH(QList<int>, sizes);
    QFETCH(int, bufferSize);
    QFETCH(QList<int>, kept);
    QFETCH(QString, loss);
    QFETCH(QString, event);

    const QString path = folder->filePath(QStringLiteral("a.ts"));
    QStringList arguments = UnicastArguments(port, path);
    if (bufferSize > 0)
        arguments << QStringLiteral("--buffer") << QString::number(bufferSize);
    Recording recording(arguments);
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    const QList<QByteArray> payloads = Payloads(sizes);
    QCOMPARE(SendTaken(port, payloads), payloads.size());
    recording.signal(SIGINT);
    QVERIFY(recording.finish());

    QByteArray expected;
    for (const int index : kept)
        expected += payloads[index];
    const QString errors = Unstamped(recording.standardError());
    QCOMPARE(recording.exitCode(), int(ExitIncomplete));
    QCOMPARE(ReadFile(path), expected);
    QVERIFY2(errors.endsWith(QStringLiteral("\nDump is finished\n") + loss + u'\n'),
             qPrintable(errors));
    // The log told the loss before the end, in its own line.
    QVERIFY2(errors.section(QStringLiteral("Dump is finished"), 0, 0).contains(event + u'\n'),
             qPrintable(errors));
}

void HeadlessTest::noData_data()
{
    QTest::addColumn<QByteArray>("existing"); // empty: no file before the run
    QTest::addColumn<bool>("overwrite");

    QTest::newRow("new file removed") << QByteArray() << false;
    QTest::newRow("new file removed, --overwrite") << QByteArray() << true;
    QTest::newRow("existing file kept by --overwrite") << QByteArray("the old recording") << true;
}

void HeadlessTest::noData()
{
    QFETCH(QByteArray, existing);
    QFETCH(bool, overwrite);

    const QString path = folder->filePath(QStringLiteral("a.ts"));
    if (!existing.isEmpty())
        WriteFile(path, existing);
    QStringList arguments = UnicastArguments(port, path);
    if (overwrite)
        arguments << QStringLiteral("--overwrite");
    Recording recording(arguments);
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    recording.signal(SIGINT);
    QVERIFY(recording.finish());

    const QString errors = Unstamped(recording.standardError());
    QCOMPARE(recording.exitCode(), int(ExitNoData));
    QVERIFY2(errors.endsWith(QStringLiteral("\nNo data is received\n")), qPrintable(errors));
    QCOMPARE(QFile::exists(path), !existing.isEmpty());
    QCOMPARE(ReadFile(path), existing);
    // No recording left beside it either.
    QCOMPARE(QDir(folder->path())
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                 .size(),
             existing.isEmpty() ? 0 : 1);
}

// Datagrams that all had to be skipped are no "No data": the run says what came and fails.
void HeadlessTest::nothingRecorded()
{
    const QString path = folder->filePath(QStringLiteral("a.ts"));
    Recording recording(UnicastArguments(port, path));
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    // RTP with ten transport stream packets each: 1,892 bytes.
    QList<QByteArray> payloads;
    for (std::uint16_t sequence = 0; sequence < 3; ++sequence)
        payloads.append(
            Bytes(streamgen::RtpDatagram({sequence}, streamgen::TsRun(0x100, sequence * 10u, 10))));
    QCOMPARE(payloads[0].size(), 1892);
    QCOMPARE(SendTaken(port, payloads), payloads.size());
    recording.signal(SIGINT);
    QVERIFY(recording.finish());

    const QString errors = Unstamped(recording.standardError());
    QCOMPARE(recording.exitCode(), int(ExitIncomplete));
    QVERIFY2(errors.endsWith(QStringLiteral(
                 "\nNo data is recorded\n3 datagrams longer than 1880 bytes were skipped.\n")),
             qPrintable(errors));
    QVERIFY(!QFile::exists(path));
}

void HeadlessTest::existingFileRefused()
{
    const QString path = folder->filePath(QStringLiteral("a.ts"));
    const QByteArray old("the old recording");
    WriteFile(path, old);
    // Held, so a run that opened its socket first would fail on it with another status.
    const PortHolder holder(port);
    QVERIFY(holder.bound);

    Recording recording(UnicastArguments(port, path));
    QVERIFY(recording.start());
    QVERIFY(recording.finish());

    QCOMPARE(recording.exitCode(), int(ExitFileFault));
    QCOMPARE(Unstamped(recording.standardError()),
             QStringLiteral("halvorn: '%1' exists; use --overwrite to replace it\n").arg(path));
    QCOMPARE(ReadFile(path), old);
}

void HeadlessTest::existingFileReplaced()
{
    const QString path = folder->filePath(QStringLiteral("a.ts"));
    WriteFile(path, QByteArray(100000, 'o'));

    Recording recording(UnicastArguments(port, path) << QStringLiteral("--overwrite"));
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    const QList<QByteArray> payloads = Payloads(Repeated(1316, 20));
    QCOMPARE(SendTaken(port, payloads), payloads.size());
    recording.signal(SIGINT);
    QVERIFY(recording.finish());

    QCOMPARE(recording.exitCode(), int(ExitComplete));
    QCOMPARE(ReadFile(path), Joined(payloads));
    QVERIFY(Unstamped(recording.standardError()).endsWith(QStringLiteral("\nDump is finished\n")));
}

void HeadlessTest::fileCannotBeCreated_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reason");

    QTest::newRow("missing folder") << "missing/a.ts"
                                    << "No such file or directory";
    QTest::newRow("a folder") << "folder"
                              << "Is a directory";
}

void HeadlessTest::fileCannotBeCreated()
{
    QFETCH(QString, name);
    QFETCH(QString, reason);

    QVERIFY(QDir(folder->path()).mkdir(QStringLiteral("folder")));
    const QString path = folder->filePath(name);
    Recording recording(UnicastArguments(port, path));
    QVERIFY(recording.start());
    QVERIFY(recording.finish());

    QCOMPARE(recording.exitCode(), int(ExitFileFault));
    QCOMPARE(Unstamped(recording.standardError()),
             QStringLiteral("halvorn: cannot create '%1': %2\n").arg(path, reason));
    QCOMPARE(QDir(folder->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("folder")});
}

void HeadlessTest::writeFault()
{
    // A file size limit stands in for a full disk: past it a write fails with EFBIG.
    constexpr rlim_t Limit = 2000;
    const QString path = folder->filePath(QStringLiteral("a.ts"));
    Recording recording(UnicastArguments(port, path));
    recording.setChildSetup([] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit small{Limit, Limit};
        setrlimit(RLIMIT_FSIZE, &small);
    });
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    const QList<QByteArray> payloads = Payloads(Repeated(1316, 200));
    QCOMPARE(SendTaken(port, payloads), payloads.size());
    // No signal: the fault itself ends the recording.
    QVERIFY(recording.finish());

    const QString errors = Unstamped(recording.standardError());
    QCOMPARE(recording.exitCode(), int(ExitFileFault));
    QVERIFY2(errors.endsWith(QStringLiteral("\nhalvorn: file write fault: File too large\n")),
             qPrintable(errors));
    QVERIFY(!errors.contains(QLatin1String(DumpFinishedText)));
    // What reached the disk stays, and is the start of the stream.
    const QByteArray written = ReadFile(path);
    QVERIFY(written.size() > 0);
    QVERIFY(written.size() <= static_cast<qsizetype>(Limit));
    QVERIFY(Joined(payloads).startsWith(written));
}

void HeadlessTest::replacedInPlace_data()
{
    QTest::addColumn<bool>("asNobody");
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<uint>("fileOwner");

    // Overwriting needs only the right to write the file, so replacing must need no more.
    QTest::newRow("writable file, folder the user cannot write") << true << 0755 << 0u;
    QTest::newRow("world-writable file of another user, sticky folder") << true << 01777 << 0u;
    // Replacing a file is writing it: it stays the same file, with its owner and its links.
    QTest::newRow("another user's file, replaced by root") << false << 0755 << uint(NobodyUid);
}

void HeadlessTest::replacedInPlace()
{
    QFETCH(bool, asNobody);
    QFETCH(int, folderMode);
    QFETCH(uint, fileOwner);
    if (geteuid() != 0)
        QSKIP("needs root, to own files as another user and to run as nobody");

    // The temporary folder is private to root; nobody needs a way through it.
    QVERIFY(QFile::setPermissions(folder->path(), QFile::ReadOwner | QFile::WriteOwner |
                                                      QFile::ExeOwner | QFile::ExeGroup |
                                                      QFile::ExeOther));
    const QString shared = folder->filePath(QStringLiteral("rec"));
    QVERIFY(QDir().mkdir(shared));
    QCOMPARE(chmod(QFile::encodeName(shared).constData(), static_cast<mode_t>(folderMode)), 0);
    const QString path = shared + QStringLiteral("/a.ts");
    const QString linked = shared + QStringLiteral("/hard-link.ts");
    WriteFile(path, QByteArray(5000, 'o'));
    QCOMPARE(chmod(QFile::encodeName(path).constData(), 0666), 0);
    QCOMPARE(chown(QFile::encodeName(path).constData(), fileOwner, fileOwner), 0);
    QCOMPARE(link(QFile::encodeName(path).constData(), QFile::encodeName(linked).constData()), 0);
    struct stat before;
    QCOMPARE(stat(QFile::encodeName(path).constData(), &before), 0);

    Recording recording(UnicastArguments(port, path) << QStringLiteral("--overwrite"));
    if (asNobody)
        recording.setChildSetup(BecomeNobody);
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    const QList<QByteArray> payloads = Payloads(Repeated(1316, 20));
    QCOMPARE(SendTaken(port, payloads), payloads.size());
    recording.signal(SIGINT);
    QVERIFY(recording.finish());

    const QString errors = Unstamped(recording.standardError());
    QCOMPARE(recording.exitCode(), int(ExitComplete));
    QVERIFY2(errors.endsWith(QStringLiteral("\nDump is finished\n")), qPrintable(errors));
    QCOMPARE(ReadFile(path), Joined(payloads));
    QCOMPARE(ReadFile(linked), Joined(payloads));
    struct stat after;
    QCOMPARE(stat(QFile::encodeName(path).constData(), &after), 0);
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_mode, before.st_mode);
    // Nothing half-made left beside it.
    QCOMPARE(QDir(shared).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{"a.ts", "hard-link.ts"}));
}

void HeadlessTest::killedBeforeFirstWriteLeavesOldFile()
{
    const QString path = folder->filePath(QStringLiteral("a.ts"));
    const QByteArray old("the old recording");
    WriteFile(path, old);
    Recording recording(UnicastArguments(port, path) << QStringLiteral("--overwrite"));
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    // Ready to record, and then gone without a chance to tidy up.
    QThread::msleep(200);
    recording.signal(SIGKILL);
    QVERIFY(!recording.finish());

    QCOMPARE(ReadFile(path), old);
    QCOMPARE(QDir(folder->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("a.ts")});
}

void HeadlessTest::onlyItsOwnEmptyFileRemoved_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QStringList>("left"); // name, then what it holds; a link's target follows

    // The link leads to where the recording is created; with nothing received that file goes,
    // and the link, which is not the capture's, stays as it was.
    QTest::newRow("dangling link") << "dangling link" << QStringList{"a.ts", "->missing.ts"};
    QTest::newRow("dangling link, relative through a folder")
        << "dangling link into a folder" << QStringList{"a.ts", "->sub/missing.ts", "sub", ""};
    // The capture's file was moved away and another put in its place: neither is the capture's
    // to remove any more at that path.
    QTest::newRow("replaced during the capture")
        << "replaced" << QStringList{"a.ts", "someone else's", "moved.ts", ""};
}

void HeadlessTest::onlyItsOwnEmptyFileRemoved()
{
    QFETCH(QString, situation);
    QFETCH(QStringList, left);

    QDir dir(folder->path());
    const QString path = dir.filePath(QStringLiteral("a.ts"));
    if (situation == QLatin1String("dangling link")) {
        QVERIFY(QFile::link(QStringLiteral("missing.ts"), path));
    } else if (situation == QLatin1String("dangling link into a folder")) {
        QVERIFY(dir.mkdir(QStringLiteral("sub")));
        QVERIFY(QFile::link(QStringLiteral("sub/missing.ts"), path));
    }
    Recording recording(UnicastArguments(port, path));
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    QVERIFY(recording.waitUntil([&] { return QFileInfo::exists(path); }));
    if (situation == QLatin1String("replaced")) {
        QVERIFY(dir.rename(QStringLiteral("a.ts"), QStringLiteral("moved.ts")));
        WriteFile(path, "someone else's");
    }
    recording.signal(SIGINT);
    QVERIFY(recording.finish());

    QCOMPARE(recording.exitCode(), int(ExitNoData));
    // Each entry of the folder with what it holds, or where it leads.
    QStringList found;
    for (const QString &name : dir.entryList(
             QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDir::Name)) {
        const QByteArray entry = QFile::encodeName(dir.filePath(name));
        char target[PATH_MAX];
        const ssize_t length = readlink(entry.constData(), target, sizeof target);
        found << name
              << (length > 0 ? "->" + QString::fromLocal8Bit(target, length)
                             : QString::fromUtf8(ReadFile(dir.filePath(name))));
    }
    QCOMPARE(found, left);
}

void HeadlessTest::newFileAndFolderSynced()
{
    // Only the system calls tell whether the folder reached the disk after the file was made.
    if (const QString missing = MissingPrograms({"strace"}); !missing.isEmpty())
        QSKIP(qPrintable(missing));
    const QString path = folder->filePath(QStringLiteral("a.ts"));
    const QString trace = folder->filePath(QStringLiteral("trace"));
    RecordingProcess recording(QStringLiteral("strace"),
                               QStringList{"-f", "-qq", "-e", "trace=openat,fdatasync,fsync,close",
                                           "-o", trace, QStringLiteral(HEADLESS_DRIVER)} +
                                   UnicastArguments(port, path) +
                                   QStringList{"--duration-ms", "1500"},
                               WithoutDisplay());
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    const QList<QByteArray> payloads = Payloads(Repeated(1316, 10));
    QCOMPARE(SendTaken(port, payloads), payloads.size());
    QVERIFY(recording.finish());
    QCOMPARE(recording.exitCode(), int(ExitComplete));
    QCOMPARE(ReadFile(path), Joined(payloads));

    // In order: the file created exclusively, its data synced, then its folder opened and synced.
    const QString calls = QString::fromUtf8(ReadFile(trace));
    const QRegularExpression created(
        QStringLiteral("openat\\(AT_FDCWD, \"%1\", [^)]*O_CREAT\\|O_EXCL[^)]*\\) = (\\d+)")
            .arg(QRegularExpression::escape(path)));
    const QRegularExpressionMatch file = created.match(calls);
    QVERIFY2(file.hasMatch(), qPrintable(calls));
    const QRegularExpressionMatch dataSync =
        QRegularExpression(QStringLiteral("fdatasync\\(%1\\)\\s*= 0").arg(file.captured(1)))
            .match(calls, file.capturedEnd());
    QVERIFY2(dataSync.hasMatch(), qPrintable(calls));
    const QRegularExpressionMatch folderOpened =
        QRegularExpression(
            QStringLiteral(
                "openat\\(AT_FDCWD, \"%1\", O_RDONLY[^)]*O_DIRECTORY[^)]*\\)\\s*= (\\d+)")
                .arg(QRegularExpression::escape(folder->path())))
            .match(calls, dataSync.capturedEnd());
    QVERIFY2(folderOpened.hasMatch(), qPrintable(calls));
    QVERIFY2(
        QRegularExpression(QStringLiteral("fsync\\(%1\\)\\s*= 0").arg(folderOpened.captured(1)))
            .match(calls, folderOpened.capturedEnd())
            .hasMatch(),
        qPrintable(calls));
}

void HeadlessTest::repeatedStopWhileDiskFrozen()
{
    PrivateMount disk;
    if (const QString reason = disk.mountFreezable(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    const QString path = disk.filePath(QStringLiteral("a.ts"));
    Recording recording(UnicastArguments(port, path));
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    QVERIFY(recording.waitUntil([&] { return QFileInfo::exists(path); }));
    QVERIFY(disk.freeze());
    const QList<QByteArray> payloads = Payloads(Repeated(1316, 100));
    QCOMPARE(SendTaken(port, payloads), payloads.size());

    recording.signal(SIGINT);
    // The disk holds the end up; the first signal asks for the stop, which is under way.
    QVERIFY(!recording.finishesWithin(500));
    QString errors = recording.standardError();
    QVERIFY2(!errors.contains(QLatin1String("still writing")), qPrintable(errors));
    // Each line of the log starts with its time; the texts are compared without it.
    // Asked again, it says what it is waiting for, and keeps waiting.
    recording.signal(SIGINT);
    QVERIFY(recording.waitUntil([&] {
        errors += recording.standardError();
        return Unstamped(errors).contains(QLatin1Char('\n') +
                                          QStringLiteral("halvorn: still writing"));
    }));
    QVERIFY2(Unstamped(errors).contains(
                 QStringLiteral("halvorn: still writing what was received to '%1'; "
                                "the program ends once all of it is written\n")
                     .arg(path)),
             qPrintable(errors));
    QVERIFY(!recording.finishesWithin(300));
    QVERIFY(disk.thaw());
    QVERIFY(recording.finish());

    errors += recording.standardError();
    QCOMPARE(recording.exitCode(), int(ExitComplete));
    QVERIFY2(Unstamped(errors).endsWith(QStringLiteral("\nDump is finished\n")),
             qPrintable(errors));
    QCOMPARE(ReadFile(path), Joined(payloads));
}

void HeadlessTest::socketNotInherited()
{
    const QString path = folder->filePath(QStringLiteral("a.ts"));
    Recording recording(UnicastArguments(port, path));
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));

    // A program it started would keep the port (and a joined group) as long as it runs.
    const QString fds = QStringLiteral("/proc/%1/fd").arg(recording.processId());
    QStringList sockets;
    for (const QString &fd : QDir(fds).entryList(QDir::Files | QDir::System)) {
        char target[256];
        const ssize_t length =
            readlink(QFile::encodeName(fds + u'/' + fd).constData(), target, sizeof target);
        if (length <= 0 || !QByteArray(target, length).startsWith("socket:"))
            continue;
        // The descriptor's open flags, in octal.
        static const QRegularExpression Flags(QStringLiteral("flags:\\s*([0-7]+)"));
        const QString info = QString::fromLatin1(
            ReadFile(QStringLiteral("/proc/%1/fdinfo/%2").arg(recording.processId()).arg(fd)));
        const qulonglong flags = Flags.match(info).captured(1).toULongLong(nullptr, 8);
        sockets << fd + ((flags & O_CLOEXEC) != 0 ? QStringLiteral(" cloexec")
                                                  : QStringLiteral(" inherited"));
    }
    recording.signal(SIGINT);
    QVERIFY(recording.finish());
    // The receiving socket is the program's only one.
    QVERIFY(!sockets.isEmpty());
    for (const QString &socket : sockets)
        QVERIFY2(socket.endsWith(QLatin1String(" cloexec")), qPrintable(socket));
}

void HeadlessTest::standardOutput()
{
    Recording recording(UnicastArguments(port, QStringLiteral("-")));
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    const QList<QByteArray> payloads = Payloads(QList<int>{1316, 1, 1880, 700, 1316});
    QCOMPARE(SendTaken(port, payloads), payloads.size());
    recording.signal(SIGINT);
    QVERIFY(recording.finish());

    const QString errors = Unstamped(recording.standardError());
    QCOMPARE(recording.exitCode(), int(ExitComplete));
    QCOMPARE(recording.standardOutput(), Joined(payloads));
    QVERIFY2(
        errors.contains(QStringLiteral("standard output: ") + BytesText(Joined(payloads).size())),
        qPrintable(errors));
    QVERIFY(errors.endsWith(QStringLiteral("\nDump is finished\n")));
    QVERIFY(QDir(folder->path()).isEmpty());
}

void HeadlessTest::standardOutputClosed()
{
    // Standard output is a pipe whose reader is already gone, as after a dropped SSH session.
    int ends[2];
    QCOMPARE(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    const int writeEnd = ends[1];
    Recording recording(UnicastArguments(port, QStringLiteral("-")));
    recording.setChildSetup([writeEnd] { dup2(writeEnd, STDOUT_FILENO); });
    const bool started = recording.start();
    close(writeEnd);
    QVERIFY(started);
    QVERIFY(recording.waitUntilBound(port));
    const QList<QByteArray> payloads = Payloads(Repeated(1316, 10));
    QCOMPARE(SendTaken(port, payloads), payloads.size());
    // No signal: the fault ends the recording, reported rather than killed by SIGPIPE.
    QVERIFY(recording.finish());

    const QString errors = Unstamped(recording.standardError());
    QCOMPARE(recording.exitCode(), int(ExitFileFault));
    QVERIFY2(errors.endsWith(QStringLiteral("\nhalvorn: file write fault: Broken pipe\n")),
             qPrintable(errors));
}

void HeadlessTest::bufferCannotBeReserved()
{
    // Far more than any machine has: the run says so and ends before touching socket or file.
    const QString path = folder->filePath(QStringLiteral("a.ts"));
    Recording recording(UnicastArguments(port, path)
                        << QStringLiteral("--buffer") << QString::number(1ull << 60));
    QVERIFY(recording.start());
    QVERIFY(recording.finish());

    QCOMPARE(recording.exitCode(), int(ExitSocketFault));
    QCOMPARE(Unstamped(recording.standardError()),
             QStringLiteral("halvorn: cannot reserve 1,152,921,504,606,846,976 bytes for the "
                            "recording buffer: Cannot allocate memory\n"));
    QVERIFY(QDir(folder->path()).isEmpty());
}

void HeadlessTest::socketFault_data()
{
    QTest::addColumn<bool>("holdPort");
    QTest::addColumn<QStringList>("receive");
    QTest::addColumn<QString>("message");

    // An interface index that no interface has: the join fails with the system's reason.
    unsigned missing = 4000;
    char name[IF_NAMESIZE];
    while (if_indextoname(missing, name) != nullptr)
        ++missing;

    QTest::newRow("port in use") << true << QStringList{QStringLiteral("--unicast")}
                                 << "halvorn: socket bind fault: Address already in use\n";
    QTest::newRow("join on a missing interface")
        << false
        << QStringList{QStringLiteral("--group"), QStringLiteral("239.255.42.1"),
                       QStringLiteral("--interface"), QString::number(missing)}
        << QStringLiteral("halvorn: cannot join group 239.255.42.1 on interface %1: No such "
                          "device\n")
               .arg(missing);
}

void HeadlessTest::socketFault()
{
    QFETCH(bool, holdPort);
    QFETCH(QStringList, receive);
    QFETCH(QString, message);

    std::optional<PortHolder> holder;
    if (holdPort) {
        holder.emplace(port);
        QVERIFY(holder->bound);
    }
    const QString path = folder->filePath(QStringLiteral("a.ts"));
    Recording recording(receive + QStringList{QStringLiteral("--port"), QString::number(port),
                                              QStringLiteral("--file"), path});
    QVERIFY(recording.start());
    QVERIFY(recording.finish());

    QCOMPARE(recording.exitCode(), int(ExitSocketFault));
    QCOMPARE(Unstamped(recording.standardError()), message);
    // The socket comes first: no file is created for a run that cannot receive.
    QVERIFY(!QFile::exists(path));
}

void HeadlessTest::statusRefreshedInPlaceOnTerminal()
{
    // Standard error on a terminal 60 columns wide, with a name too long for it.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(master != -1);
    QCOMPARE(grantpt(master), 0);
    QCOMPARE(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(terminal != -1);
    winsize size{};
    size.ws_col = 60;
    size.ws_row = 24;
    QCOMPARE(ioctl(terminal, TIOCSWINSZ, &size), 0);

    const QString path = folder->filePath(QStringLiteral("a-recording-with-a-long-name.ts"));
    Recording recording(UnicastArguments(port, path)
                        << QStringLiteral("--duration-ms") << QStringLiteral("3500"));
    recording.setChildSetup([terminal] { dup2(terminal, STDERR_FILENO); });
    const bool started = recording.start();
    close(terminal);
    QVERIFY(started);
    QVERIFY(recording.waitUntilBound(port));
    const QList<QByteArray> payloads = Payloads(Repeated(1316, 100));
    QCOMPARE(SendTaken(port, payloads), payloads.size());
    QVERIFY(recording.finish());
    QCOMPARE(recording.exitCode(), int(ExitComplete));

    QByteArray shown;
    char chunk[4096];
    fcntl(master, F_SETFL, O_NONBLOCK);
    for (ssize_t got; (got = read(master, chunk, sizeof chunk)) > 0;)
        shown.append(chunk, got);
    close(master);
    const QString text = QString::fromUtf8(shown);

    // Each refresh returns to the start of the line and clears what the last one left.
    static const QRegularExpression Refresh(QStringLiteral("\r([^\r\n\x1b]*)\x1b\\[K"));
    QStringList lines;
    for (const QRegularExpressionMatch &match : Refresh.globalMatch(text))
        lines << match.captured(1);
    // The start, one a second, the end.
    QVERIFY2(lines.size() >= 4, qPrintable(text));
    for (const QString &line : lines) {
        QVERIFY2(line.size() <= 59, qPrintable(line));
        QVERIFY2(line.startsWith(QStringLiteral("...")), qPrintable(line));
    }
    QVERIFY(
        lines.first().endsWith(QStringLiteral("long-name.ts: 0 bytes in 00:00:00, 0.00 Mbit/s")));
    QVERIFY2(lines.last().contains(BytesText(Joined(payloads).size()) + QStringLiteral("00:00:03")),
             qPrintable(lines.last()));
    // The terminal turns each line end into "\r\n".
    QVERIFY2(text.endsWith(QStringLiteral("\x1b[K\r\nDump is finished\r\n")), qPrintable(text));
    QCOMPARE(ReadFile(path), Joined(payloads));
}

void HeadlessTest::logTellsPauses()
{
    // A zone of the test's own, so the offset in each line is known: 5:45 east of UTC.
    const QString path = folder->filePath(QStringLiteral("a.ts"));
    QProcessEnvironment environment = WithoutDisplay();
    environment.insert(QStringLiteral("TZ"), QStringLiteral("XYZ-5:45"));
    RecordingProcess recording(QStringLiteral(HEADLESS_DRIVER), UnicastArguments(port, path),
                               environment);
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    const QDateTime started = QDateTime::currentDateTimeUtc();

    // Silent from the start, then a stream that pauses for about 5 s and comes back.
    QThread::msleep(4000);
    const QList<QByteArray> first = Payloads(Repeated(1316, 20));
    QCOMPARE(SendTaken(port, first), first.size());
    const QDateTime paused = QDateTime::currentDateTimeUtc();
    QThread::msleep(5000);
    const QDateTime resumed = QDateTime::currentDateTimeUtc();
    const QList<QByteArray> second = Payloads(Repeated(700, 20));
    QCOMPARE(SendTaken(port, second), second.size());
    QThread::msleep(300);
    recording.signal(SIGINT);
    QVERIFY(recording.finish());
    const QDateTime stopped = QDateTime::currentDateTimeUtc();

    QCOMPARE(recording.exitCode(), int(ExitComplete));
    QCOMPARE(ReadFile(path), Joined(first) + Joined(second));
    const QString errors = recording.standardError();
    QVERIFY2(!Unstamped(errors).contains(QStringLiteral("[no time]")), qPrintable(errors));
    const auto lines = LogLines(errors);
    QList<std::pair<QDateTime, QString>> events;
    for (const auto &line : lines) {
        QVERIFY2(line.first.offsetFromUtc() == 20700, qPrintable(errors));
        // Every line lies within the run (the times are the run's own, to the millisecond).
        QVERIFY2(line.first >= started.addMSecs(-1000) && line.first <= stopped,
                 qPrintable(errors));
        if (!line.second.startsWith(path))
            events.append(line);
    }
    const auto secondsText = [](const QString &text) {
        return text.section(QLatin1Char(' '), -2, -2).toInt();
    };
    // Two silences, each told as it starts and as it ends; then the end of the run.
    QVERIFY2(events.size() == 5, qPrintable(errors));
    QCOMPARE(events[0].second, QStringLiteral("no datagrams for 3 s"));
    QVERIFY(events[1].second.startsWith(QStringLiteral("first datagrams after ")));
    QVERIFY2(secondsText(events[1].second) >= 4 && secondsText(events[1].second) <= 6,
             qPrintable(events[1].second));
    QCOMPARE(events[2].second, QStringLiteral("no datagrams for 3 s"));
    QVERIFY(events[3].second.startsWith(QStringLiteral("datagrams again after ")));
    QVERIFY2(secondsText(events[3].second) >= 4 && secondsText(events[3].second) <= 6,
             qPrintable(events[3].second));
    QCOMPARE(events[4].second, QLatin1String(DumpFinishedText));
    // Told when they happened: three seconds into the pause, and as the stream came back.
    const qint64 silenceAt = paused.msecsTo(events[2].first);
    QVERIFY2(silenceAt >= 2800 && silenceAt <= 4500, qPrintable(QString::number(silenceAt)));
    const qint64 againAt = resumed.msecsTo(events[3].first);
    QVERIFY2(againAt >= -200 && againAt <= 1500, qPrintable(QString::number(againAt)));
}

void HeadlessTest::cutIntoFiles()
{
    // A new file every second, the newest two of the recording kept: a file of an earlier run
    // is the recording's oldest, and goes first; one the names cannot be stays.
    const QString earlier = folder->filePath(QStringLiteral("rec-19991231-235959.ts"));
    WriteFile(earlier, QByteArray("an earlier recording"));
    const QString foreign = folder->filePath(QStringLiteral("rec-19991231-2359.ts"));
    WriteFile(foreign, QByteArray("not the recording's"));
    const QString pattern = folder->filePath(QStringLiteral("rec.ts"));
    Recording recording(UnicastArguments(port, pattern)
                        << QStringLiteral("--rotate-every") << QStringLiteral("1")
                        << QStringLiteral("--keep") << QStringLiteral("2"));
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));

    // Each group within one second of the clock, the next in the second after.
    QList<QList<QByteArray>> groups;
    for (int group = 0; group < 4; ++group) {
        const auto now = std::chrono::system_clock::now();
        const auto next =
            std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(100);
        QThread::usleep(static_cast<unsigned long>(
            std::chrono::duration_cast<std::chrono::microseconds>(next - now).count()));
        groups << Payloads(QList<int>(30, 188 * (group + 1)));
        QCOMPARE(SendTaken(port, groups.last()), groups.last().size());
    }
    recording.signal(SIGINT);
    QVERIFY(recording.finish());

    const QString errors = Unstamped(recording.standardError());
    QCOMPARE(recording.exitCode(), int(ExitComplete));
    QVERIFY2(errors.endsWith(QStringLiteral("\nDump is finished\n")), qPrintable(errors));
    static const QRegularExpression Closed(QStringLiteral("^closed (.*): ([0-9,]+) bytes$"),
                                           QRegularExpression::MultilineOption);
    QStringList closed;
    for (const QRegularExpressionMatch &match : Closed.globalMatch(errors)) {
        const qsizetype index = closed.size();
        QVERIFY2(index < groups.size(), qPrintable(errors));
        QCOMPARE(match.captured(2), BytesText(Joined(groups[index]).size()).section(u' ', 0, 0));
        closed << match.captured(1);
    }
    QCOMPARE(closed.size(), groups.size());
    QStringList removed;
    for (const auto &[name, size] : RemovedFiles(errors, QStringLiteral("keeping the newest 2")))
        removed << name;
    QCOMPARE(removed, QStringList{earlier} + closed.mid(0, 2));
    // Named by the time each was opened, in order.
    static const QRegularExpression Stamped(QStringLiteral("/rec-\\d{8}-\\d{6}\\.ts$"));
    for (const QString &path : closed)
        QVERIFY2(Stamped.match(path).hasMatch(), qPrintable(path));
    QStringList sorted = closed;
    sorted.sort();
    QCOMPARE(sorted, closed);
    // The status line named the file being written.
    QVERIFY2(errors.contains(closed.last() + QStringLiteral(": ")), qPrintable(errors));

    QCOMPARE(QDir(folder->path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
             (QStringList{QFileInfo(foreign).fileName(), QFileInfo(closed[2]).fileName(),
                          QFileInfo(closed[3]).fileName()}));
    QCOMPARE(ReadFile(foreign), QByteArray("not the recording's"));
    QCOMPARE(ReadFile(closed[2]) + ReadFile(closed[3]), Joined(groups[2]) + Joined(groups[3]));
}

namespace {

// The files under folder, by path from it, in byte order as a C-locale ls or a glob lists them.
QStringList RecordingFiles(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    std::sort(files.begin(), files.end(),
              [](const QString &a, const QString &b) { return a.toUtf8() < b.toUtf8(); });
    return files;
}

QByteArray JoinedFiles(const QString &folder, const QStringList &files)
{
    QByteArray bytes;
    for (const QString &file : files)
        bytes += ReadFile(folder + u'/' + file);
    return bytes;
}

} // namespace

void HeadlessTest::restartsIntoTakenNames()
{
    // Three runs of one hourly pattern under one --keep, as a service restarted within the hour:
    // each starts in the next free name and succeeds, the newest two files stay whichever run
    // made them, and the names list in the order the files were made.
    const QString pattern = folder->filePath(QStringLiteral("news-%Y%m%d-%H.ts"));
    QList<QByteArray> recorded;
    QStringList removed;
    for (int run = 0; run < 3; ++run) {
        Recording recording(UnicastArguments(port, pattern)
                            << QStringLiteral("--rotate-every") << QStringLiteral("3600")
                            << QStringLiteral("--keep") << QStringLiteral("2"));
        QVERIFY(recording.start());
        QVERIFY(recording.waitUntilBound(port));
        const QList<QByteArray> payloads = Payloads(Repeated(1316, 20 + run));
        QCOMPARE(SendTaken(port, payloads), payloads.size());
        recording.signal(SIGTERM);
        QVERIFY(recording.finish());
        const QString errors = Unstamped(recording.standardError());
        QCOMPARE(recording.exitCode(), int(ExitComplete));
        for (const auto &[name, size] :
             RemovedFiles(errors, QStringLiteral("keeping the newest 2")))
            removed << QFileInfo(name).fileName();
        recorded << Joined(payloads);
    }
    const QStringList files = RecordingFiles(folder->path());
    QCOMPARE(files.size(), 2);
    QCOMPARE(removed.size(), 1);
    QVERIFY2(removed[0].toUtf8() < files[0].toUtf8(), qPrintable(removed[0]));
    QCOMPARE(ReadFile(folder->filePath(files[0])), recorded[1]);
    QCOMPARE(ReadFile(folder->filePath(files[1])), recorded[2]);
    // A name freed by --keep is never given to a newer file.
    QVERIFY(!files.contains(removed[0]));
}

void HeadlessTest::twentyCutsInOneSecond()
{
    // Cut by size far faster than the clock's seconds change: the files' names sort in the order
    // they were made, so the recording is their concatenation in name order, byte for byte.
    const QString pattern = folder->filePath(QStringLiteral("burst.ts"));
    Recording recording(UnicastArguments(port, pattern)
                        << QStringLiteral("--rotate-size") << QStringLiteral("65536"));
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    // 36 datagrams of 1,880 bytes fill one file of 64 KiB: 24 files' worth.
    QList<QByteArray> payloads;
    for (int i = 0; i < 36 * 24; ++i)
        payloads << Payload(1880, i);
    QCOMPARE(SendTaken(port, payloads), payloads.size());
    recording.signal(SIGTERM);
    QVERIFY(recording.finish());
    QCOMPARE(recording.exitCode(), int(ExitComplete));

    const QStringList files = RecordingFiles(folder->path());
    QVERIFY2(files.size() >= 20, qPrintable(files.join(u' ')));
    QCOMPARE(JoinedFiles(folder->path(), files), Joined(payloads));
    static const QRegularExpression Named(QStringLiteral("^burst-\\d{8}-\\d{6}(_\\d{6})?\\.ts$"));
    for (const QString &file : files)
        QVERIFY2(Named.match(file).hasMatch(), qPrintable(file));
}

void HeadlessTest::keepFreeOnAFullDisk()
{
    // A disk of 3 MiB that files of 1 MiB fill: each write that meets the full disk makes room
    // from the recording's oldest files and goes on. Nothing received is lost, there is no write
    // fault, and a file that is not the recording's stays.
    PrivateMount disk;
    if (const QString reason = disk.mountFull(3 << 20); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    const QByteArray foreign(512 << 10, 'x');
    WriteFile(disk.filePath(QStringLiteral("notes.bin")), foreign);
    Recording recording(UnicastArguments(port, disk.filePath(QStringLiteral("rec.ts")))
                        << QStringLiteral("--rotate-size") << QStringLiteral("1048576")
                        << QStringLiteral("--keep-free") << QStringLiteral("65536"));
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    QList<QByteArray> payloads;
    for (int i = 0; i < 5000; ++i) // 6.6 MB: more than twice the disk
        payloads << Payload(1316, i);
    QCOMPARE(SendTaken(port, payloads), payloads.size());
    recording.signal(SIGTERM);
    QVERIFY(recording.finish());
    const QString errors = Unstamped(recording.standardError());
    QCOMPARE(recording.exitCode(), int(ExitComplete));
    QVERIFY2(!errors.contains(QLatin1String(WriteFaultText)), qPrintable(errors));
    QVERIFY2(errors.contains(QStringLiteral(" bytes (keeping 64K free)\n")), qPrintable(errors));

    QStringList files = RecordingFiles(disk.path());
    QVERIFY(files.removeOne(QStringLiteral("notes.bin")));
    QCOMPARE(ReadFile(disk.filePath(QStringLiteral("notes.bin"))), foreign);
    // What is left is the end of the recording, whole.
    const QByteArray left = JoinedFiles(disk.path(), files);
    QVERIFY(left.size() > (1 << 20));
    QCOMPARE(left, Joined(payloads).right(left.size()));
    // Every file the run made and removed was told of, with the rule.
    QCOMPARE(RemovedBytes(errors, QStringLiteral("keeping 64K free")) + left.size(),
             Joined(payloads).size());
}

void HeadlessTest::keepFreeWithNothingLeftToDelete()
{
    // One file larger than the disk: once nothing of the recording but the file being written is
    // left, a full disk is the write fault it always was, and a file that is not the
    // recording's stays.
    PrivateMount disk;
    if (const QString reason = disk.mountFull(1 << 20); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    const QByteArray foreign(256 << 10, 'x');
    WriteFile(disk.filePath(QStringLiteral("notes.bin")), foreign);
    Recording recording(UnicastArguments(port, disk.filePath(QStringLiteral("rec.ts")))
                        << QStringLiteral("--rotate-size") << QStringLiteral("4194304")
                        << QStringLiteral("--keep-free") << QStringLiteral("65536"));
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    const QList<QByteArray> payloads = Payloads(Repeated(1316, 1000)); // 1.3 MB
    SendTaken(port, payloads);
    QVERIFY(recording.finish());
    const QString errors = Unstamped(recording.standardError());

    QCOMPARE(recording.exitCode(), int(ExitFileFault));
    QVERIFY2(
        errors.endsWith(QStringLiteral("\nhalvorn: file write fault: No space left on device\n")),
        qPrintable(errors));
    QVERIFY2(!errors.contains(QStringLiteral("removed ")), qPrintable(errors));
    QCOMPARE(ReadFile(disk.filePath(QStringLiteral("notes.bin"))), foreign);
    QStringList files = RecordingFiles(disk.path());
    QVERIFY(files.removeOne(QStringLiteral("notes.bin")));
    QCOMPARE(files.size(), 1);
    const QByteArray written = ReadFile(disk.filePath(files[0]));
    QVERIFY(written.size() > (512 << 10));
    QVERIFY(Joined(payloads).startsWith(written));
}

void HeadlessTest::keepFreeWhenANewFileMeetsAFullDisk()
{
    // A disk whose every inode is taken, by others and by an earlier run: the run's first file and
    // every later cut meet the full disk when the file is made, not when it is written. Each makes
    // room from the recording's oldest file and goes on; nothing received is lost.
    PrivateMount disk;
    if (const QString reason = disk.mountFull(4 << 20, 4); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    const QByteArray foreign("not the recording's");
    WriteFile(disk.filePath(QStringLiteral("notes.bin")), foreign);
    const QByteArray earlier("an earlier run");
    for (const char *name : {"rec-20010203040506.ts", "rec-20010203040507.ts"})
        WriteFile(disk.filePath(QLatin1String(name)), earlier);
    QFile probe(disk.filePath(QStringLiteral("probe")));
    QVERIFY2(!probe.open(QIODevice::WriteOnly), "the disk has an inode left");

    Recording recording(UnicastArguments(port, disk.filePath(QStringLiteral("rec-%Y%m%d%H%M%S.ts")))
                        << QStringLiteral("--rotate-size") << QStringLiteral("65536")
                        << QStringLiteral("--keep-free") << QStringLiteral("4096"));
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    QList<QByteArray> payloads;
    for (int i = 0; i < 250; ++i) // 329 KB: five files of 64 KiB
        payloads << Payload(1316, i);
    QCOMPARE(SendTaken(port, payloads), payloads.size());
    recording.signal(SIGTERM);
    QVERIFY(recording.finish());
    const QString errors = Unstamped(recording.standardError());
    QCOMPARE(recording.exitCode(), int(ExitComplete));
    QVERIFY2(!errors.contains(QLatin1String(WriteFaultText)), qPrintable(errors));
    QVERIFY2(errors.contains(QStringLiteral("removed ") +
                             disk.filePath(QStringLiteral("rec-20010203040506.ts")) +
                             QStringLiteral(": 14 bytes (keeping 4K free)\n")),
             qPrintable(errors));

    QStringList files = RecordingFiles(disk.path());
    QVERIFY(files.removeOne(QStringLiteral("notes.bin")));
    QCOMPARE(ReadFile(disk.filePath(QStringLiteral("notes.bin"))), foreign);
    QCOMPARE(files.size(), 2);
    const QByteArray left = JoinedFiles(disk.path(), files);
    QCOMPARE(left, Joined(payloads).right(left.size()));
    QCOMPARE(RemovedBytes(errors, QStringLiteral("keeping 4K free")) + left.size(),
             2 * earlier.size() + Joined(payloads).size());
}

void HeadlessTest::keepForInASilence()
{
    // Files past their age go while the stream is silent too, not only once it comes back: a
    // service whose stream stopped still keeps to the age it was given.
    Recording recording(UnicastArguments(port, folder->filePath(QStringLiteral("rec.ts")))
                        << QStringLiteral("--rotate-size") << QStringLiteral("65536")
                        << QStringLiteral("--keep-for") << QStringLiteral("1"));
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    QList<QByteArray> payloads;
    for (int i = 0; i < 120; ++i) // three files of 64 KiB
        payloads << Payload(1316, i);
    QCOMPARE(SendTaken(port, payloads), payloads.size());
    // Once written (the writer waits for a few more bytes a moment); the rules were last
    // applied at the cut, and are looked at again 10 s later.
    QTRY_COMPARE_WITH_TIMEOUT(RecordingFiles(folder->path()).size(), 3, 5000);
    // Then nothing comes.
    QTRY_COMPARE_WITH_TIMEOUT(RecordingFiles(folder->path()).size(), 1, 15000);
    recording.signal(SIGTERM);
    QVERIFY(recording.finish());
    const QString errors = Unstamped(recording.standardError());
    QCOMPARE(recording.exitCode(), int(ExitComplete));
    const QStringList files = RecordingFiles(folder->path());
    const QByteArray left = ReadFile(folder->filePath(files[0]));
    QCOMPARE(left, Joined(payloads).right(left.size()));
    QCOMPARE(RemovedBytes(errors, QStringLiteral("older than 1s")) + left.size(),
             Joined(payloads).size());
}

void HeadlessTest::foldersInThePattern()
{
    // Folders for each day are made as needed; a folder that --keep empties, and that the
    // pattern named, goes with its last file, up to the folder the pattern names literally.
    const QString base = folder->filePath(QStringLiteral("rec"));
    QVERIFY(QDir().mkpath(base + QStringLiteral("/2001/02/03")));
    WriteFile(base + QStringLiteral("/2001/02/03/news-040506.ts"), "an old run");
    Recording recording(UnicastArguments(port, base + QStringLiteral("/%Y/%m/%d/news-%H%M%S.ts"))
                        << QStringLiteral("--rotate-every") << QStringLiteral("3600")
                        << QStringLiteral("--keep") << QStringLiteral("1"));
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    const QList<QByteArray> payloads = Payloads(Repeated(1316, 10));
    QCOMPARE(SendTaken(port, payloads), payloads.size());
    recording.signal(SIGTERM);
    QVERIFY(recording.finish());
    QCOMPARE(recording.exitCode(), int(ExitComplete));

    const QStringList files = RecordingFiles(base);
    QCOMPARE(files.size(), 1);
    static const QRegularExpression Dated(
        QStringLiteral("^\\d{4}/\\d{2}/\\d{2}/news-\\d{6}\\.ts$"));
    QVERIFY2(Dated.match(files[0]).hasMatch(), qPrintable(files[0]));
    QCOMPARE(ReadFile(base + u'/' + files[0]), Joined(payloads));
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/2001")));
    QVERIFY(QFileInfo(base).isDir());
}

void HeadlessTest::ageAndFreeSpaceRules_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("rule");
    QTest::addColumn<QStringList>("removed");

    // The recording's files of earlier runs, three hours and ten minutes old, beside an old file
    // the pattern cannot name.
    QTest::newRow("--keep-for: only those older than the age")
        << QStringList{"--keep-for", "3600"} << "older than 1h"
        << QStringList{"rec-20000101-000000.ts"};
    // More free space than any disk has: before the first file every other file of the
    // recording goes, never the one being written.
    QTest::newRow("--keep-free: before the first file")
        << QStringList{"--keep-free", QString::number(1000ULL << 40)} << "keeping 1000T free"
        << QStringList{"rec-20000101-000000.ts", "rec-20000101-010000.ts"};
}

// The age and free space rules as the first file opens: only the recording's files go, each told
// with its rule, and the file being written stays.
void HeadlessTest::ageAndFreeSpaceRules()
{
    QFETCH(QStringList, options);
    QFETCH(QString, rule);
    QFETCH(QStringList, removed);

    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QList<std::pair<QString, qint64>> before{{"rec-20000101-000000.ts", 3 * 3600},
                                                   {"rec-20000101-010000.ts", 600},
                                                   {"rec-2000.ts", 3 * 3600}};
    QStringList left;
    for (const auto &[name, age] : before) {
        QFile file(folder->filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(name.toUtf8()), name.size());
        QVERIFY(file.flush()); // the time set after the last write
        QVERIFY(file.setFileTime(now.addSecs(-age), QFileDevice::FileModificationTime));
        if (!removed.contains(name))
            left << name;
    }
    Recording recording(UnicastArguments(port, folder->filePath(QStringLiteral("rec.ts")))
                        << QStringLiteral("--rotate-every") << QStringLiteral("3600") << options);
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    const QList<QByteArray> payloads = Payloads(Repeated(1316, 10));
    QCOMPARE(SendTaken(port, payloads), payloads.size());
    recording.signal(SIGTERM);
    QVERIFY(recording.finish());
    const QString errors = Unstamped(recording.standardError());
    QCOMPARE(recording.exitCode(), int(ExitComplete));

    QStringList told;
    for (const auto &[name, size] : RemovedFiles(errors, rule))
        told << QFileInfo(name).fileName();
    QVERIFY2(told == removed, qPrintable(errors));
    QStringList files = RecordingFiles(folder->path());
    QCOMPARE(files.size(), left.size() + 1);
    for (const QString &name : left) {
        QVERIFY2(files.removeOne(name), qPrintable(name));
        QCOMPARE(ReadFile(folder->filePath(name)), name.toUtf8());
    }
    QCOMPARE(ReadFile(folder->filePath(files[0])), Joined(payloads));
}

void HeadlessTest::runWithoutDataDeletesNothing()
{
    // A service started again and again while its stream is off: each run ends with no data and
    // leaves no file, so it must not take one of the recording's files for it either.
    QStringList earlier{QStringLiteral("rec-20000101-000000.ts"),
                        QStringLiteral("rec-20000101-010000.ts")};
    for (const QString &name : earlier)
        WriteFile(folder->filePath(name), name.toUtf8());
    Recording recording(UnicastArguments(port, folder->filePath(QStringLiteral("rec.ts")))
                        << QStringLiteral("--rotate-every") << QStringLiteral("3600")
                        << QStringLiteral("--keep") << QStringLiteral("2")
                        << QStringLiteral("--duration-ms") << QStringLiteral("300"));
    QVERIFY(recording.start());
    QVERIFY(recording.finish());
    const QString errors = Unstamped(recording.standardError());
    QCOMPARE(recording.exitCode(), int(ExitNoData));
    QVERIFY2(!errors.contains(QStringLiteral("removed ")), qPrintable(errors));
    QCOMPARE(RecordingFiles(folder->path()), earlier);
}

void HeadlessTest::findingLogTellsEachKindAtOnceThenEveryTenSeconds()
{
    using namespace std::chrono_literals;
    FindingLog log;
    const FindingLog::Clock::time_point start{1h};
    Findings gap;
    gap[FindingKind::RtpGap] = {3, 1};
    Findings errors;
    errors[FindingKind::Continuity] = {1, 1};
    const auto texts = [](const std::vector<std::string> &lines) {
        QStringList list;
        for (const std::string &line : lines)
            list << QString::fromStdString(line);
        return list;
    };
    QCOMPARE(texts(log.update(start, gap)),
             QStringList{"upstream: 3 datagrams missing (RTP sequence gap)"});
    // Further ones wait for their kind's ten seconds; another kind is told at once.
    QCOMPARE(texts(log.update(start + 2s, gap)), QStringList());
    QCOMPARE(texts(log.update(start + 9s, errors)), QStringList{"upstream: 1 continuity error"});
    QCOMPARE(texts(log.update(start + 10s, gap)),
             QStringList{"upstream: 6 datagrams missing (RTP sequence gap) since the last line"});
    Findings senders;
    senders[FindingKind::NewSender] = {2, 1};
    senders.newSenders = {Sender{htonl(0x7F000002), 4000}, Sender{htonl(0x7F000003), 4001}};
    QCOMPARE(texts(log.update(start + 11s, senders)),
             QStringList{"upstream: 2 new senders (127.0.0.2:4000, 127.0.0.3:4001)"});
    QCOMPARE(texts(log.update(start + 12s, errors)), QStringList());
    // The end tells what waited.
    QCOMPARE(texts(log.flush()), QStringList{"upstream: 1 continuity error since the last line"});
    QCOMPARE(texts(log.flush()), QStringList());
}

void HeadlessTest::damageEventsWithTimes()
{
    // RTP gaps and a second sender, told in the log as they happen, each line with its time: the
    // first gap at once, the second (within ten seconds) with the end, with its count.
    Recording recording(UnicastArguments(port, folder->filePath(QStringLiteral("a.ts")))
                        << QStringLiteral("--status-interval") << QStringLiteral("0"));
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    const auto datagrams = [](std::initializer_list<int> sequence) {
        QList<QByteArray> list;
        for (const int number : sequence)
            list << Bytes(streamgen::RtpTsDatagram(static_cast<std::uint16_t>(number)));
        return list;
    };
    SendingSocket encoder("127.0.0.1"), second("127.0.0.2");
    QVERIFY(encoder.bound && second.bound);
    QCOMPARE(encoder.send(port, datagrams({1, 2, 3, 4, 5, 6, 7, 8})), 8);
    WaitUntilTaken(port);
    const QDateTime firstGap = QDateTime::currentDateTime();
    QCOMPARE(encoder.send(port, datagrams({11, 12, 13})), 3); // two missing
    WaitUntilTaken(port);
    QString errors;
    QVERIFY(recording.waitUntil([&] {
        errors += recording.standardError();
        return errors.contains(QStringLiteral("RTP sequence gap"));
    }));
    QCOMPARE(second.send(port, datagrams({14})), 1);
    QCOMPARE(encoder.send(port, datagrams({15, 17})), 2); // one more missing
    WaitUntilTaken(port);
    QThread::msleep(300);
    recording.signal(SIGTERM);
    QVERIFY(recording.finish());
    errors += recording.standardError();

    QStringList events;
    QDateTime gapTold;
    for (const auto &[when, text] : LogLines(errors)) {
        if (!text.startsWith(QStringLiteral("upstream: ")))
            continue;
        events << text;
        if (gapTold.isNull())
            gapTold = when;
    }
    QVERIFY2(events.contains(QStringLiteral("upstream: 2 datagrams missing (RTP sequence gap)")),
             qPrintable(errors));
    QVERIFY2(events.contains(QStringLiteral("upstream: 1 new sender (%1)").arg(second.name)),
             qPrintable(errors));
    // The later gap (how many the checks count depends on how they take the second sender) is
    // told with the end, as it came within ten seconds of the first.
    static const QRegularExpression LaterGap(
        QStringLiteral("^upstream: \\d+ datagrams? missing \\(RTP sequence gap\\) since the last "
                       "line$"));
    QVERIFY2(!events.filter(LaterGap).isEmpty(), qPrintable(errors));
    // Told when it happened, not with the end.
    const qint64 delay = firstGap.msecsTo(gapTold);
    QVERIFY2(delay >= -100 && delay <= 2000, qPrintable(QString::number(delay)));
    // With --status-interval 0 no status line comes before the end.
    const QString statusLine = QStringLiteral("a.ts: ");
    QCOMPARE(Unstamped(errors).count(statusLine), 2); // the first and the last
}

void HeadlessTest::eachKindOfDamageTold_data()
{
    QTest::addColumn<QList<QByteArray>>("stream");
    QTest::addColumn<QString>("event");

    const auto arriving = [](const streamgen::EncoderRun &run) {
        QList<QByteArray> datagrams;
        for (const std::string &datagram : run.arriving())
            datagrams << Bytes(datagram);
        return datagrams;
    };
    streamgen::EncoderRun lost;
    lost.datagrams = 40;
    lost.packetLost = {20};
    QTest::newRow("continuity") << arriving(lost) << "upstream: 1 continuity error";
    streamgen::EncoderRun badSync;
    badSync.datagrams = 40;
    badSync.badSync = {20};
    QTest::newRow("sync byte") << arriving(badSync) << "upstream: 1 packet without the sync byte";
    // The encoder starts again: its RTP numbers begin anew, far behind the last.
    streamgen::EncoderRun before, after;
    before.rtp = after.rtp = true;
    before.datagrams = after.datagrams = 20;
    before.firstSequence = 5000;
    after.firstSequence = 10;
    QTest::newRow("encoder restart")
        << arriving(before) + arriving(after)
        << "upstream: 1 encoder restart (a new RTP source, or its numbers jumped back)";
}

// Each kind of damage upstream gets its line in the log, from one sender.
void HeadlessTest::eachKindOfDamageTold()
{
    QFETCH(QList<QByteArray>, stream);
    QFETCH(QString, event);

    Recording recording(UnicastArguments(port, folder->filePath(QStringLiteral("a.ts"))));
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    QCOMPARE(SendTaken(port, stream), stream.size());
    recording.signal(SIGTERM);
    QVERIFY(recording.finish());
    const QString errors = Unstamped(recording.standardError());
    QVERIFY2(errors.split(u'\n').contains(event), qPrintable(errors));
}

void HeadlessTest::standardOutputIsNotCut()
{
    Recording recording(UnicastArguments(port, QStringLiteral("-"))
                        << QStringLiteral("--rotate-size") << QStringLiteral("1000000"));
    QVERIFY(recording.start());
    QVERIFY(recording.finish());
    QCOMPARE(recording.exitCode(), int(ExitUsage));
    QCOMPARE(Unstamped(recording.standardError()),
             QStringLiteral("halvorn: standard output cannot be cut into files\n"));
}

void HeadlessTest::streamFindings_data()
{
    QTest::addColumn<QString>("stream");
    QTest::addColumn<bool>("stripRtp");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("findings"); // %1 and %2: the senders' addresses
    QTest::addColumn<QString>("lost");     // the end of the last status line; empty: no loss

    const QString rtpSentence = "Each datagram starts with a 12-byte RTP header; --strip-rtp "
                                "records the transport stream alone.";
    QTest::newRow("clean transport stream") << "ts" << false << int(ExitComplete) << ""
                                            << "";
    QTest::newRow("clean RTP") << "rtp" << false << int(ExitComplete) << rtpSentence << "";
    QTest::newRow("RTP, datagrams left out")
        << "rtp gaps" << false << int(ExitStreamDamaged)
        << "5 datagrams were missing from the stream before it arrived (gaps in its RTP sequence "
           "numbers).\n3 continuity errors on the only PID of the transport stream.\n" +
               rtpSentence
        << "; lost: 0 here, 5 upstream, 3 continuity errors";
    QTest::newRow("two senders")
        << "ts two senders" << false << int(ExitStreamDamaged)
        << "The stream was received from 2 senders (%1, %2); their datagrams are interleaved in "
           "the file."
        << "";
    QTest::newRow("--strip-rtp")
        << "rtp" << true << int(ExitComplete)
        << "The 12-byte RTP headers were left out: the file holds the transport stream alone."
        << "";
    QTest::newRow("--strip-rtp, some not RTP")
        << "rtp and plain" << true << int(ExitComplete)
        << "The 12-byte RTP headers were left out: the file holds the transport stream alone.\n"
           "2 datagrams were not RTP and were recorded whole."
        << "";
    QTest::newRow("RTCP on the RTP port")
        << "rtp rtcp" << false << int(ExitComplete) << rtpSentence << "";
    QTest::newRow("--strip-rtp, RTCP on the RTP port")
        << "rtp rtcp" << true << int(ExitComplete)
        << "The 12-byte RTP headers were left out: the file holds the transport stream alone.\n"
           "20 RTCP packets (the stream's reports on its RTP port) were left out of the file."
        << "";
    QTest::newRow("--strip-rtp, nothing is RTP")
        << "ts" << true << int(ExitComplete)
        << "200 datagrams were not RTP and were recorded whole."
        << "";
}

void HeadlessTest::streamFindings()
{
    QFETCH(QString, stream);
    QFETCH(bool, stripRtp);
    QFETCH(QString, findings);
    QFETCH(QString, lost);

    SendingSocket first("127.0.0.2");
    SendingSocket second("127.0.0.3");
    QVERIFY(first.bound && second.bound);
    QList<QByteArray> fromFirst, fromSecond;
    QByteArray expected;
    for (std::uint16_t sequence = 0; sequence < 200; ++sequence) {
        // Five datagrams in three gaps.
        if (stream == "rtp gaps" && (sequence == 50 || sequence == 51 || sequence == 65 ||
                                     sequence == 120 || sequence == 121))
            continue;
        const std::string packets = streamgen::TsRun(0x100, sequence * 7u, 7);
        if (stream.startsWith("rtp")) {
            fromFirst.append(Bytes(streamgen::RtpDatagram({sequence}, packets)));
            expected += Bytes(stripRtp ? packets : streamgen::RtpDatagram({sequence}, packets));
            if (stream == "rtp rtcp" && sequence % 10 == 0) {
                // A sender report multiplexed on the port: kept whole, or left out by --strip-rtp.
                fromFirst.append(Bytes(streamgen::RtcpSenderReport()));
                if (!stripRtp)
                    expected += Bytes(streamgen::RtcpSenderReport());
            }
        } else {
            fromFirst.append(Bytes(packets));
            expected += Bytes(packets);
        }
        if (stream == "ts two senders") {
            // A second encoder of the same programme: its own counters, no errors of its own.
            const std::string other = streamgen::TsRun(0x100, sequence * 7u + 3, 7);
            fromSecond.append(Bytes(other));
            expected += Bytes(other);
        }
    }
    if (stream == "rtp and plain") {
        // Null packets: a transport stream, but no RTP.
        for (int i = 0; i < 2; ++i) {
            std::string nulls;
            for (int packet = 0; packet < 7; ++packet)
                nulls += streamgen::NullPacket();
            fromFirst.append(Bytes(nulls));
            expected += Bytes(nulls);
        }
    }

    const QString path = folder->filePath(QStringLiteral("a.ts"));
    QStringList arguments = UnicastArguments(port, path);
    if (stripRtp)
        arguments << QStringLiteral("--strip-rtp");
    Recording recording(arguments);
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    // Interleaved one by one, in the order of the expected file.
    int sent = 0;
    for (qsizetype i = 0; i < fromFirst.size(); ++i) {
        sent += SendTaken(port, {fromFirst[i]},
                          [&](const QList<QByteArray> &p) { return first.send(port, p); });
        if (i < fromSecond.size())
            sent += SendTaken(port, {fromSecond[i]},
                              [&](const QList<QByteArray> &p) { return second.send(port, p); });
    }
    QCOMPARE(sent, fromFirst.size() + fromSecond.size());
    recording.signal(SIGINT);
    QVERIFY(recording.finish());

    const QString errors = Unstamped(recording.standardError());
    QTEST(recording.exitCode(), "exitCode");
    QCOMPARE(ReadFile(path), expected);
    const QString end =
        findings.isEmpty()
            ? QStringLiteral("\nDump is finished\n")
            : "\nDump is finished\n" +
                  (findings.contains(u'%') ? findings.arg(first.name, second.name) : findings) +
                  "\n";
    QVERIFY2(errors.endsWith(end), qPrintable(errors));
    // The last status line tells the loss, and only when there is one.
    QString lastStatus;
    for (const QString &line : errors.split(u'\n'))
        if (line.startsWith(path + QStringLiteral(": ")))
            lastStatus = line;
    // Bytes as received, RTP headers included.
    qsizetype received = 0;
    for (const QList<QByteArray> &payloads : {fromFirst, fromSecond})
        received += Joined(payloads).size();
    QVERIFY2(lastStatus.contains(BytesText(received)), qPrintable(errors));
    if (lost.isEmpty())
        QVERIFY2(!lastStatus.contains(QStringLiteral("lost")), qPrintable(lastStatus));
    else
        QVERIFY2(lastStatus.endsWith(lost), qPrintable(lastStatus));
}

void HeadlessTest::realEncoder_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("stripRtp");
    QTest::addColumn<QString>("end");

    QTest::newRow("RTP, --strip-rtp")
        << "rtp_mpegts" << true
        << "\nDump is finished\nThe 12-byte RTP headers were left out: the file holds the "
           "transport stream alone.\n";
    QTest::newRow("plain UDP, as today") << "mpegts" << false << "\nDump is finished\n";
}

void HeadlessTest::realEncoder()
{
    QFETCH(QString, format);
    QFETCH(bool, stripRtp);
    QFETCH(QString, end);
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    const QString ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
    if (ffmpeg.isEmpty() || ffprobe.isEmpty())
        QSKIP("ffmpeg and ffprobe are not installed");

    const QString path = folder->filePath(QStringLiteral("a.ts"));
    QStringList arguments = UnicastArguments(port, path);
    if (stripRtp)
        arguments << QStringLiteral("--strip-rtp");
    Recording recording(arguments);
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));

    // Three seconds of a generated picture and tone, sent in real time as an encoder would.
    QString target = format == "rtp_mpegts" ? QStringLiteral("rtp://127.0.0.1:%1")
                                            : QStringLiteral("udp://127.0.0.1:%1?pkt_size=1316");
    QProcess encoder;
    encoder.start(ffmpeg, {"-hide_banner",
                           "-nostdin",
                           "-loglevel",
                           "error",
                           "-re",
                           "-f",
                           "lavfi",
                           "-i",
                           "testsrc=size=320x240:rate=25",
                           "-f",
                           "lavfi",
                           "-i",
                           "sine=frequency=1000:sample_rate=48000",
                           "-t",
                           "3",
                           "-c:v",
                           "mpeg2video",
                           "-c:a",
                           "mp2",
                           "-f",
                           format,
                           target.arg(port)});
    QVERIFY(encoder.waitForStarted());
    if (!encoder.waitForFinished(30000)) {
        encoder.kill();
        encoder.waitForFinished();
        QFAIL("ffmpeg did not finish within 30 s");
    }
    QCOMPARE(encoder.exitCode(), 0);
    WaitUntilTaken(port);
    recording.signal(SIGINT);
    QVERIFY(recording.finish());

    const QString errors = Unstamped(recording.standardError());
    QVERIFY2(errors.endsWith(end), qPrintable(errors));
    QCOMPARE(recording.exitCode(), int(ExitComplete));

    // What was recorded plays: ffprobe finds the picture and the sound in it.
    QProcess probe;
    probe.start(ffprobe, {"-v", "error", "-show_entries", "stream=codec_type", "-of",
                          "default=noprint_wrappers=1:nokey=1", path});
    QVERIFY(probe.waitForFinished(30000));
    QCOMPARE(probe.exitCode(), 0);
    const QStringList streams =
        QString::fromLatin1(probe.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    QVERIFY2(streams.contains(QStringLiteral("video")) && streams.contains(QStringLiteral("audio")),
             qPrintable(streams.join(u' ')));
}

QTEST_GUILESS_MAIN(HeadlessTest)
#include "tst_headless.moc"
