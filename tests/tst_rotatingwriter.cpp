// A recording cut into files: the datagrams' receive times are the clock the tests control;
// real files in a temporary folder; and a real capture whose writer is held while a cut comes.

#include "capture/capturesession.h"
#include "filetools.h"
#include "gate.h"
#include "net/udpreceiver.h"
#include "record/rotatingwriter.h"
#include "udptools.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>

using namespace halvorn;

namespace {

// 2024-01-31 14:00:00 UTC, in nanoseconds.
constexpr std::int64_t Start = 1706709600LL * 1000000000LL;
constexpr std::int64_t Second = 1000000000LL;

// Datagrams for the writer, their payloads kept alive alongside.
struct Stream
{
    QList<QByteArray> payloads;
    std::vector<Datagram> datagrams;

    // sizes[i] bytes received at times[i] (ns after Start).
    Stream(const QList<int> &sizes, const QList<qint64> &times)
    {
        payloads = Payloads(sizes);
        for (qsizetype i = 0; i < payloads.size(); ++i) {
            Datagram datagram;
            datagram.record.receivedNs = Start + times.value(i, 0);
            datagram.record.length = static_cast<std::uint32_t>(payloads[i].size());
            datagram.payload = std::span<const char>(payloads[i].constData(),
                                                     static_cast<std::size_t>(payloads[i].size()));
            datagrams.push_back(datagram);
        }
    }
    QByteArray joined(qsizetype from = 0, qsizetype count = -1) const
    {
        return Joined(payloads.mid(from, count));
    }
};

// The run's files in the folder, by name.
QStringList FilesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// The closed files the writer told of, in order: name and size.
QList<std::pair<QString, qint64>> Closed(RotatingWriter &writer, QStringList *removed = nullptr)
{
    QList<std::pair<QString, qint64>> closed;
    for (const FileEvent &event : writer.progress().takeEvents()) {
        const QString name = QFileInfo(QString::fromStdString(event.path)).fileName();
        if (event.kind == FileEvent::Closed)
            closed.append({name, static_cast<qint64>(event.size)});
        else if (removed != nullptr)
            removed->append(name);
    }
    return closed;
}

// A format that adds a header to each file and to each datagram, as a packet capture does.
FileFormat HeaderedFormat()
{
    class Headered : public DatagramWriter
    {
    public:
        explicit Headered(DumpFile &file) : file(file) {}
        bool write(std::span<const Datagram> batch) override
        {
            QByteArray bytes;
            if (!started)
                bytes += QByteArray(24, 'F');
            started = true;
            for (const Datagram &datagram : batch)
                bytes += QByteArray(16, 'D') +
                         QByteArray(datagram.payload.data(), qsizetype(datagram.payload.size()));
            iovec part{bytes.data(), static_cast<std::size_t>(bytes.size())};
            return file.write(&part, 1);
        }
        bool finish() override { return file.finish(); }
        int error() const override { return file.error(); }
        void removeIfUnwritten() override { file.removeIfUnwritten(); }

    private:
        DumpFile &file;
        bool started = false;
    };
    FileFormat format;
    format.makeWriter = [](DumpFile &file) { return std::make_unique<Headered>(file); };
    format.fileOverhead = 24;
    format.datagramOverhead = 16;
    return format;
}

// Sleeps until 100 ms past the next whole second of the wall clock.
void SleepPastNextSecond()
{
    const auto now = std::chrono::system_clock::now();
    const auto next = std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(100);
    QThread::usleep(static_cast<unsigned long>(
        std::chrono::duration_cast<std::chrono::microseconds>(next - now).count()));
}

} // namespace

class RotatingWriterTest : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void timeCuts_data();
    void timeCuts();
    void sizeCuts_data();
    void sizeCuts();
    void keepCountsEveryRunsFiles();
    void restartsTakeTheNextNumber();
    void nameTakenAtALaterCut();
    void foldersOfThePattern();
    void singleFileKeepsItsName();
    void unwrittenFirstFileRemoved();
    void cutWhileDiskIsSlow();

private:
    std::optional<QTemporaryDir> folder;
};

void RotatingWriterTest::init()
{
    qputenv("TZ", "UTC0");
    tzset();
    folder.emplace();
    QVERIFY(folder->isValid());
}

void RotatingWriterTest::timeCuts_data()
{
    QTest::addColumn<QList<qint64>>("times"); // ns after Start, one per datagram
    QTest::addColumn<QList<int>>("batches");  // how many datagrams each write takes
    QTest::addColumn<QList<int>>("filesOf");  // how many datagrams each file holds
    QTest::addColumn<QStringList>("names");

    const qint64 s = Second;
    // Every 2 s from 14:00:00.5: the first file runs to 14:00:02, then one per boundary.
    QTest::newRow("across three boundaries, one batch")
        << QList<qint64>{s / 2, s, 2 * s - 1, 2 * s, 3 * s, 4 * s + 1, 7 * s} << QList<int>{7}
        << QList<int>{3, 2, 1, 1}
        << QStringList{"rec-140000.ts", "rec-140002.ts", "rec-140004.ts", "rec-140007.ts"};
    QTest::newRow("cuts between batches and inside them")
        << QList<qint64>{s / 2, s, 2 * s - 1, 2 * s, 3 * s, 4 * s + 1, 7 * s}
        << QList<int>{2, 2, 1, 2} << QList<int>{3, 2, 1, 1}
        << QStringList{"rec-140000.ts", "rec-140002.ts", "rec-140004.ts", "rec-140007.ts"};
    // Nothing came before the first boundary: the first file is not left empty, it takes the
    // first datagram and runs on to the boundary after it.
    QTest::newRow("first datagram late")
        << QList<qint64>{5 * s, 5 * s + 2, 6 * s + 1} << QList<int>{3} << QList<int>{2, 1}
        << QStringList{"rec-140000.ts", "rec-140006.ts"};
    // A boundary with no datagram on either side close to it: one cut, not one per boundary.
    QTest::newRow("a long pause") << QList<qint64>{s, 11 * s} << QList<int>{1, 1}
                                  << QList<int>{1, 1}
                                  << QStringList{"rec-140000.ts", "rec-140011.ts"};
}

void RotatingWriterTest::timeCuts()
{
    QFETCH(QList<qint64>, times);
    QFETCH(QList<int>, batches);
    QFETCH(QList<int>, filesOf);
    QFETCH(QStringList, names);

    QList<int> sizes;
    for (qsizetype i = 0; i < times.size(); ++i)
        sizes << int(100 + 37 * i);
    const Stream stream(sizes, times);
    RotationSettings settings;
    settings.pattern = folder->filePath(QStringLiteral("rec-%H%M%S.ts")).toStdString();
    settings.every = std::chrono::seconds(2);
    RotatingWriter writer(settings, RawFormat());
    writer.nameFirstFile(WallClock::time_point(std::chrono::nanoseconds(Start + Second / 2)));
    QVERIFY(writer.openFirstFile(false));
    std::size_t next = 0;
    for (const int count : batches) {
        QVERIFY(writer.write(std::span(stream.datagrams).subspan(next, std::size_t(count))));
        next += std::size_t(count);
    }
    QVERIFY(writer.finish());
    writer.removeIfUnwritten();

    QCOMPARE(FilesIn(folder->path()), names);
    QByteArray all;
    qsizetype first = 0;
    const auto closed = Closed(writer);
    QCOMPARE(closed.size(), names.size());
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QByteArray bytes = ReadFile(folder->filePath(names[i]));
        QCOMPARE(bytes, stream.joined(first, filesOf[i]));
        QCOMPARE(closed[i], std::make_pair(names[i], qint64(bytes.size())));
        first += filesOf[i];
        all += bytes;
    }
    QCOMPARE(all, stream.joined());
}

void RotatingWriterTest::sizeCuts_data()
{
    QTest::addColumn<bool>("headered");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<QList<int>>("filesOf"); // how many datagrams each file holds

    // Exactly at the limit stays; one byte past it cuts; a datagram larger than the limit gets
    // a file of its own rather than be split.
    QTest::newRow("raw") << false << 1000 << QList<int>{400, 600, 300, 700, 1, 999, 1200, 5}
                         << QList<int>{2, 2, 2, 1, 1};
    QTest::newRow("raw, tiny limit")
        << false << 1 << QList<int>{1, 1, 2, 1} << QList<int>{1, 1, 1, 1};
    // 24 bytes per file, 16 per datagram count too: 24 + 416 + 416 + 144 = 1000.
    QTest::newRow("headers count")
        << true << 1000 << QList<int>{400, 400, 128, 1, 960, 1} << QList<int>{3, 1, 1, 1};
}

void RotatingWriterTest::sizeCuts()
{
    QFETCH(bool, headered);
    QFETCH(int, limit);
    QFETCH(QList<int>, sizes);
    QFETCH(QList<int>, filesOf);

    // All in the same second, so the names need their numbers to stay apart.
    const Stream stream(sizes, {});
    RotationSettings settings;
    settings.pattern = folder->filePath(QStringLiteral("rec.ts")).toStdString();
    settings.maxSize = static_cast<std::uint64_t>(limit);
    RotatingWriter writer(settings, headered ? HeaderedFormat() : RawFormat());
    writer.nameFirstFile(WallClock::time_point(std::chrono::nanoseconds(Start)));
    QVERIFY(writer.openFirstFile(false));
    QVERIFY(writer.write(stream.datagrams));
    QVERIFY(writer.finish());

    const auto closed = Closed(writer);
    QCOMPARE(closed.size(), filesOf.size());
    QStringList expectedNames{QStringLiteral("rec-20240131-140000.ts")};
    for (qsizetype i = 2; i <= filesOf.size(); ++i)
        expectedNames << QStringLiteral("rec-20240131-140000_%1.ts").arg(i, 6, 10, QChar(u'0'));
    qsizetype first = 0;
    for (qsizetype i = 0; i < filesOf.size(); ++i) {
        QCOMPARE(closed[i].first, expectedNames[i]);
        const QByteArray bytes = ReadFile(folder->filePath(closed[i].first));
        QCOMPARE(closed[i].second, bytes.size());
        if (!headered)
            QCOMPARE(bytes, stream.joined(first, filesOf[i]));
        else
            QCOMPARE(bytes.size(), 24 + 16 * filesOf[i] + stream.joined(first, filesOf[i]).size());
        // Within the limit, unless one datagram alone is larger.
        QVERIFY(bytes.size() <= limit || filesOf[i] == 1);
        first += filesOf[i];
    }
}

// Runs a writer over the stream, one datagram at a time, started at Start + startAt.
void RunWriter(RotatingWriter &writer, const Stream &stream, std::int64_t startAt = 0)
{
    writer.nameFirstFile(WallClock::time_point(std::chrono::nanoseconds(Start + startAt)));
    QVERIFY(writer.openFirstFile(false));
    for (std::size_t i = 0; i < stream.datagrams.size(); ++i)
        QVERIFY(writer.write(std::span(stream.datagrams).subspan(i, 1)));
    QVERIFY(writer.finish());
}

void RotatingWriterTest::keepCountsEveryRunsFiles()
{
    // Files of earlier runs are the recording's as much as this run's: the newest three stay,
    // whichever run made them. A file whose name the pattern cannot make is never touched.
    const QByteArray earlier("an earlier recording");
    const QByteArray foreign("not the recording's");
    WriteFile(folder->filePath(QStringLiteral("rec-135958.ts")), earlier);
    WriteFile(folder->filePath(QStringLiteral("rec-135959.ts")), earlier);
    WriteFile(folder->filePath(QStringLiteral("rec-1359.ts")), foreign);
    WriteFile(folder->filePath(QStringLiteral("rec-135959.ts.part")), foreign);
    QList<qint64> times;
    for (int i = 0; i < 6; ++i)
        times << i * Second + 1;
    const Stream stream(QList<int>{100, 200, 300, 400, 500, 600}, times);

    RotationSettings settings;
    settings.pattern = folder->filePath(QStringLiteral("rec-%H%M%S.ts")).toStdString();
    settings.every = std::chrono::seconds(1);
    settings.keep = 3;
    RotatingWriter writer(settings, RawFormat());
    RunWriter(writer, stream);

    QStringList removed;
    QCOMPARE(Closed(writer, &removed).size(), 6);
    QCOMPARE(removed, (QStringList{QStringLiteral("rec-135958.ts"), QStringLiteral("rec-135959.ts"),
                                   QStringLiteral("rec-140000.ts"), QStringLiteral("rec-140001.ts"),
                                   QStringLiteral("rec-140002.ts")}));
    QCOMPARE(FilesIn(folder->path()),
             (QStringList{QStringLiteral("rec-1359.ts"), QStringLiteral("rec-135959.ts.part"),
                          QStringLiteral("rec-140003.ts"), QStringLiteral("rec-140004.ts"),
                          QStringLiteral("rec-140005.ts")}));
    QCOMPARE(ReadFile(folder->filePath(QStringLiteral("rec-1359.ts"))), foreign);
    // The newest three together are the end of the recording.
    QCOMPARE(ReadFile(folder->filePath(QStringLiteral("rec-140003.ts"))) +
                 ReadFile(folder->filePath(QStringLiteral("rec-140004.ts"))) +
                 ReadFile(folder->filePath(QStringLiteral("rec-140005.ts"))),
             stream.joined(3));
}

void RotatingWriterTest::restartsTakeTheNextNumber()
{
    // Three runs within one hour of an hourly pattern, each cut by size too: every run starts
    // in the next free name, never one a file had before (--keep freed the oldest), and the
    // names list in the order the files were made.
    RotationSettings settings;
    settings.pattern = folder->filePath(QStringLiteral("rec-%H.ts")).toStdString();
    settings.every = std::chrono::seconds(3600);
    settings.maxSize = 64 << 10;
    settings.keep = 2;
    QList<QByteArray> recorded;
    QStringList made;
    for (int run = 0; run < 3; ++run) {
        const Stream stream(QList<int>{40000, 40000},
                            QList<qint64>{run * Second, run * Second + 1});
        RotatingWriter writer(settings, RawFormat());
        RunWriter(writer, stream, run * Second);
        for (const auto &closed : Closed(writer))
            made << closed.first;
        recorded << stream.payloads;
    }
    QCOMPARE(made, (QStringList{"rec-14.ts", "rec-14_000002.ts", "rec-14_000003.ts",
                                "rec-14_000004.ts", "rec-14_000005.ts", "rec-14_000006.ts"}));
    QCOMPARE(FilesIn(folder->path()), made.mid(4));
    QCOMPARE(ReadFile(folder->filePath(made[4])) + ReadFile(folder->filePath(made[5])),
             recorded[4] + recorded[5]);
}

void RotatingWriterTest::nameTakenAtALaterCut()
{
    // A file that appeared under the name of a later cut (another program, a clock that went
    // wrong) stays as it is: the cut takes the next number and the run goes on.
    const QByteArray other("someone else's");
    WriteFile(folder->filePath(QStringLiteral("rec-140002.ts")), other);
    const Stream stream(QList<int>{100, 200, 300},
                        QList<qint64>{Second / 2, 2 * Second, 4 * Second});
    RotationSettings settings;
    settings.pattern = folder->filePath(QStringLiteral("rec-%H%M%S.ts")).toStdString();
    settings.every = std::chrono::seconds(2);
    RotatingWriter writer(settings, RawFormat());
    RunWriter(writer, stream, Second / 2);

    QCOMPARE(FilesIn(folder->path()), (QStringList{"rec-140000.ts", "rec-140002.ts",
                                                   "rec-140002_000002.ts", "rec-140004.ts"}));
    QCOMPARE(ReadFile(folder->filePath(QStringLiteral("rec-140002.ts"))), other);
    QCOMPARE(ReadFile(folder->filePath(QStringLiteral("rec-140002_000002.ts"))),
             stream.joined(1, 1));
    QCOMPARE(ReadFile(folder->filePath(QStringLiteral("rec-140004.ts"))), stream.joined(2, 1));
}

void RotatingWriterTest::foldersOfThePattern()
{
    // A folder for each day and hour is made as the clock reaches it; one that --keep empties is
    // removed again, up to the folder the pattern names literally, and one that holds anything
    // else stays.
    RotationSettings settings;
    settings.pattern = folder->filePath(QStringLiteral("rec/%Y%m%d/%H/news-%M.ts")).toStdString();
    settings.every = std::chrono::seconds(1800);
    settings.keep = 2;
    QVERIFY(QDir(folder->path()).mkpath(QStringLiteral("rec/20240131")));
    WriteFile(folder->filePath(QStringLiteral("rec/20240131/notes.txt")), "kept");
    QList<qint64> times;
    for (int i = 0; i < 5; ++i)
        times << i * 1800 * Second;
    const Stream stream(QList<int>{10, 20, 30, 40, 50}, times);
    RotatingWriter writer(settings, RawFormat());
    RunWriter(writer, stream);

    QStringList removed;
    QCOMPARE(Closed(writer, &removed).size(), 5);
    QCOMPARE(removed.size(), 3);
    QDir rec(folder->filePath(QStringLiteral("rec")));
    QCOMPARE(rec.entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{"20240131"});
    QCOMPARE(QDir(rec.filePath(QStringLiteral("20240131")))
                 .entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             (QStringList{"15", "16", "notes.txt"}));
    QCOMPARE(ReadFile(rec.filePath(QStringLiteral("20240131/15/news-30.ts"))) +
                 ReadFile(rec.filePath(QStringLiteral("20240131/16/news-00.ts"))),
             stream.joined(3));
}

void RotatingWriterTest::singleFileKeepsItsName()
{
    // No cuts: the name is used as it is, a percent sign included.
    const Stream stream(QList<int>{10, 20}, QList<qint64>{0, 10 * Second});
    RotationSettings settings;
    settings.pattern = folder->filePath(QStringLiteral("100%H.ts")).toStdString();
    RotatingWriter writer(settings, RawFormat());
    QCOMPARE(writer.nameFirstFile(WallClock::time_point(std::chrono::nanoseconds(Start))),
             settings.pattern);
    QVERIFY(writer.openFirstFile(false));
    QVERIFY(writer.write(stream.datagrams));
    QVERIFY(writer.finish());
    QCOMPARE(FilesIn(folder->path()), QStringList{QStringLiteral("100%H.ts")});
    QCOMPARE(ReadFile(QString::fromStdString(settings.pattern)), stream.joined());
}

void RotatingWriterTest::unwrittenFirstFileRemoved()
{
    RotationSettings settings;
    settings.pattern = folder->filePath(QStringLiteral("rec.ts")).toStdString();
    settings.every = std::chrono::seconds(60);
    RotatingWriter writer(settings, RawFormat());
    writer.nameFirstFile(WallClock::time_point(std::chrono::nanoseconds(Start)));
    QVERIFY(writer.openFirstFile(false));
    QVERIFY(writer.write({}));
    QVERIFY(writer.finish());
    writer.removeIfUnwritten();
    QVERIFY(FilesIn(folder->path()).isEmpty());
    QVERIFY(Closed(writer).isEmpty());
}

void RotatingWriterTest::cutWhileDiskIsSlow()
{
    // The writing thread is held (a disk that takes no writes) while the stream goes on across a
    // boundary of the local clock: once it goes again, the cut falls where the receive times put
    // it, and nothing is lost.
    ReceiverSettings receiver;
    receiver.multicast = false;
    const std::uint16_t port = FreeUdpPort();
    receiver.port = port;
    UdpReceiver socket;
    QVERIFY(socket.open(receiver, [](const std::string &, int) {}));

    Gate gate;
    CaptureHooks hooks;
    hooks.beforeWrite = [&gate] { gate.wait(); };
    CaptureSession session(DefaultRecordBufferSize, hooks);
    RotationSettings settings;
    settings.pattern = folder->filePath(QStringLiteral("rec.ts")).toStdString();
    settings.every = std::chrono::seconds(1);
    RotatingWriter writer(settings, RawFormat());
    writer.nameFirstFile(WallClock::now());
    QVERIFY(writer.openFirstFile(false));
    session.start(socket.descriptor(), writer);

    // Each group within one second of the clock, the next in the second after.
    QList<QList<QByteArray>> groups;
    for (int group = 0; group < 3; ++group) {
        SleepPastNextSecond();
        groups << Payloads(QList<int>(40, 1316 - group * 100));
        QCOMPARE(SendDatagrams(port, groups.last()), groups.last().size());
    }
    QThread::msleep(200);
    gate.release();
    session.requestStop();
    QVERIFY(session.join());
    socket.close();

    const CaptureCounts counts = session.counts();
    QVERIFY(counts.complete());
    QCOMPARE(counts.datagrams, 120u);
    const auto closed = Closed(writer);
    QCOMPARE(closed.size(), 3);
    for (qsizetype i = 0; i < 3; ++i)
        QCOMPARE(ReadFile(folder->filePath(closed[i].first)), Joined(groups[i]));
    QCOMPARE(FilesIn(folder->path()).size(), 3);
}

QTEST_GUILESS_MAIN(RotatingWriterTest)
#include "tst_rotatingwriter.moc"
