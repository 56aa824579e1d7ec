// Recording without a window. Each run is a process of its own (headless_driver), so the stop
// signals reach it alone: real sockets on 127.0.0.1, real files in a temporary folder.

#include "app/headless.h"
#include "capture/endtext.h"
#include "mounttools.h"
#include "processtools.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>

#include <csignal>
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

    void recordedUntilStopped_data();
    void recordedUntilStopped();
    void hangupIgnoredUnderNohup();
    void incompleteIsReported_data();
    void incompleteIsReported();
    void noData_data();
    void noData();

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

    void socketFault_data();
    void socketFault();

    void statusRefreshedInPlaceOnTerminal();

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
    const QString errors = recording.standardError();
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

    QTest::newRow("oversized") << QList<int>{100, MaxDatagramSize + 1, 300, 4000} << 0
                               << QList<int>{0, 2}
                               << "2 datagrams longer than 1880 bytes were skipped.";
    // A datagram larger than the whole buffer never fits; the smaller ones around it do.
    QTest::newRow("buffer full") << QList<int>{500, 1500, 500} << 1200 << QList<int>{0, 2}
                                 << "1 datagram was lost because the recording buffer was full "
                                    "(the file was not written fast enough).";
}

void HeadlessTest::incompleteIsReported()
{
    QFETCH(QList<int>, sizes);
    QFETCH(int, bufferSize);
    QFETCH(QList<int>, kept);
    QFETCH(QString, loss);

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
    const QString errors = recording.standardError();
    QCOMPARE(recording.exitCode(), int(ExitIncomplete));
    QCOMPARE(ReadFile(path), expected);
    QVERIFY2(errors.endsWith(QStringLiteral("\nDump is finished\n\n") + loss + u'\n'),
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

    const QString errors = recording.standardError();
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
    QCOMPARE(recording.standardError(),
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
    QVERIFY(recording.standardError().endsWith(QStringLiteral("\nDump is finished\n")));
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
    QCOMPARE(recording.standardError(),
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

    const QString errors = recording.standardError();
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

    const QString errors = recording.standardError();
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
    // Asked again, it says what it is waiting for, and keeps waiting.
    recording.signal(SIGINT);
    QVERIFY(recording.waitUntil([&] {
        errors += recording.standardError();
        return errors.contains(QLatin1Char('\n') + QStringLiteral("halvorn: still writing"));
    }));
    QVERIFY2(errors.contains(QStringLiteral("halvorn: still writing what was received to '%1'; "
                                            "the program ends once all of it is written\n")
                                 .arg(path)),
             qPrintable(errors));
    QVERIFY(!recording.finishesWithin(300));
    QVERIFY(disk.thaw());
    QVERIFY(recording.finish());

    errors += recording.standardError();
    QCOMPARE(recording.exitCode(), int(ExitComplete));
    QVERIFY2(errors.endsWith(QStringLiteral("\nDump is finished\n")), qPrintable(errors));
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

    const QString errors = recording.standardError();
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

    const QString errors = recording.standardError();
    QCOMPARE(recording.exitCode(), int(ExitFileFault));
    QVERIFY2(errors.endsWith(QStringLiteral("\nhalvorn: file write fault: Broken pipe\n")),
             qPrintable(errors));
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
                                 << "halvorn: socket bind fault\n";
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
    QCOMPARE(recording.standardError(), message);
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

QTEST_GUILESS_MAIN(HeadlessTest)
#include "tst_headless.moc"
