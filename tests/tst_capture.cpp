// Unicast captures through the real window: real sockets on 127.0.0.1, real files, real boxes.

#include "formfixture.h"
#include "gate.h"
#include "record/pcapformat.h"
#include "ui/statustext.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <numeric>
#include <thread>

using namespace halvorn;

namespace {

// A small receive queue on the capture's socket, so that a stall overflows it quickly.
void ShrinkReceiveQueue(int size)
{
    QCOMPARE(setsockopt(CaptureSocket(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
}

} // namespace

class CaptureTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QLocale::setDefault(QLocale::c()); }
    void init() { fixture.setUp(); }
    void cleanup() { fixture.form.reset(); }

    void recordsPayloads_data();
    void recordsPayloads();
    void overwriteQuestion_data();
    void overwriteQuestion();
    void failedStart_data();
    void failedStart();
    void closeDuringCaptureStopsIt();
    void clickAfterStopRequestIsIgnored();
    void closeAfterStopRequestStillCleansUp();
    void acceleratorOnlyBeforeFirstCapture();
    void writeFault_data();
    void writeFault();
    void lossIsReported_data();
    void lossIsReported();
    void dialogDuringCaptureLosesNothing();
    void stopWritesEverythingBuffered();
    void fileLabelShowsFileBeingWritten();
    void pcapFormatFromTheWindow();
    void stopKeepsEverythingReceivedBeforeIt();
    void durationHoldsWhileDialogIsOpen();
    void closeWhileFinishingReportsOnStandardError();
    void fileAppearingMeanwhileIsNotEmptied();

private:
    FormFixture fixture;
};

void CaptureTest::recordsPayloads_data()
{
    QTest::addColumn<QList<int>>("sent");
    QTest::addColumn<QList<int>>("recorded"); // indexes into sent
    QTest::addColumn<QString>("message");

    QTest::newRow("three back to back")
        << QList<int>{100, 1316, 7} << QList<int>{0, 1, 2} << "Dump is finished";
    QList<int> many(130, 100);
    QList<int> all(130);
    std::iota(all.begin(), all.end(), 0);
    QTest::newRow("several batches in one pass") << many << all << "Dump is finished";
    QTest::newRow("1880 written whole") << QList<int>{1880} << QList<int>{0} << "Dump is finished";
    QTest::newRow("1881 skipped, next kept")
        << QList<int>{1881, 5, 4000} << QList<int>{1}
        << "Dump is finished\n\n2 datagrams longer than 1880 bytes were skipped.";
    QTest::newRow("only oversized")
        << QList<int>{65000} << QList<int>{}
        << "No data is received\n\n1 datagram longer than 1880 bytes was skipped.";
    QTest::newRow("stopped before any data")
        << QList<int>{} << QList<int>{} << "No data is received";
}

void CaptureTest::recordsPayloads()
{
    QFETCH(QList<int>, sent);
    QFETCH(QList<int>, recorded);
    QFETCH(QString, message);

    const QList<QByteArray> payloads = Payloads(sent);
    QList<QByteArray> expected;
    for (int index : recorded)
        expected.append(payloads[index]);

    UiDriver driver;
    TForm4Control *form = fixture.form.get();
    QString captionWhileRunning;
    driver.then([&] { captionWhileRunning = form->Btn4Dump->text(); });
    fixture.sendThenStop(driver, payloads);
    fixture.runCapture(driver);

    QVERIFY(!driver.timedOut);
    QCOMPARE(captionWhileRunning, QStringLiteral("Stop"));
    QCOMPARE(driver.texts(), QStringList{message});
    const SeenBox &box = driver.boxes.first();
    QCOMPARE(box.title, QStringLiteral("Halvorn"));
    QCOMPARE(box.text, message);
    QCOMPARE(box.icon, QMessageBox::NoIcon);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));

    QCOMPARE(form->receiveBytes(), Joined(expected).size());
    QCOMPARE(QFile::exists(fixture.dumpPath), !expected.isEmpty());
    QCOMPARE(ReadFile(fixture.dumpPath), Joined(expected));
    QCOMPARE(form->Btn4Dump->text(), QStringLiteral("Dump"));
    QCOMPARE(CaptureSocket(), -1);
    // The byte label ends on the exact count.
    QCOMPARE(form->Label4ReceiveBytes->text(), ReceiveBytesText(Joined(expected).size(), ","));
}

void CaptureTest::overwriteQuestion_data()
{
    QTest::addColumn<bool>("agree");
    QTest::addColumn<bool>("dataArrives");
    QTest::newRow("No keeps the file") << false << false;
    QTest::newRow("Yes replaces it") << true << true;
    QTest::newRow("Yes, but nothing arrives: the old file stays") << true << false;
}

void CaptureTest::overwriteQuestion()
{
    QFETCH(bool, agree);
    QFETCH(bool, dataArrives);
    const QByteArray old("old contents, longer than the new payload");
    WriteFile(fixture.dumpPath, old);
    const QList<QByteArray> payloads{Payload(10, 3)};

    UiDriver driver;
    driver.answer(agree ? QMessageBox::Yes : QMessageBox::No);
    bool oldFileKeptWhileWaiting = false;
    if (agree) {
        // Until the first datagram, the old recording is still there, untouched.
        driver.then([] { return CaptureSocket() != -1; },
                    [&] { oldFileKeptWhileWaiting = ReadFile(fixture.dumpPath) == old; });
        fixture.sendThenStop(driver, dataArrives ? payloads : QList<QByteArray>{});
    }
    fixture.runCapture(driver);

    QVERIFY(!driver.timedOut);
    QVERIFY(!driver.boxes.isEmpty());
    const SeenBox &question = driver.boxes.first();
    QCOMPARE(question.title, QStringLiteral("Confirm"));
    QCOMPARE(question.text, QStringLiteral("Dump file is exists\n\nOverwrite It?"));
    QCOMPARE(question.icon, QMessageBox::NoIcon);
    QCOMPARE(question.buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(question.defaultButton, QMessageBox::Yes);
    QCOMPARE(fixture.form->Btn4Dump->text(), QStringLiteral("Dump"));

    if (agree && dataArrives) {
        QVERIFY(oldFileKeptWhileWaiting);
        QCOMPARE(driver.texts(), (QStringList{question.text, "Dump is finished"}));
        QCOMPARE(ReadFile(fixture.dumpPath), payloads.first());
        QCOMPARE(QDir(fixture.dir->path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    } else if (agree) {
        QVERIFY(oldFileKeptWhileWaiting);
        QCOMPARE(driver.texts(), (QStringList{question.text, "No data is received"}));
        QCOMPARE(ReadFile(fixture.dumpPath), old);
        // Nothing of the abandoned recording is left beside it.
        QCOMPARE(QDir(fixture.dir->path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    } else {
        QCOMPARE(driver.boxes.size(), 1);
        QCOMPARE(ReadFile(fixture.dumpPath), old);
        // Declining starts nothing: the counters still describe no capture at all.
        QCOMPARE(fixture.form->startTime(), 0.0);
        QCOMPARE(fixture.form->Label4ElapsedTime->text(), QStringLiteral("not yet"));
    }
}

void CaptureTest::failedStart_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("existingFile");
    QTest::addColumn<QStringList>("messages");

    QTest::newRow("dump path is a directory")
        << "directory" << false << QStringList{"file handling fault", "No data is received"};
    QTest::newRow("port already bound")
        << "bound port" << false << QStringList{"socket bind fault", "No data is received"};
    // Read as 255.255.255.255, it would record the port's limited broadcasts instead.
    QTest::newRow("group address that does not convert")
        << "unconvertible group" << false
        << QStringList{"socket bind fault (winxp sp2 has bug for multicast)",
                       "No data is received"};
    QTest::newRow("port already bound, old file agreed away")
        << "bound port" << true
        << QStringList{"Dump file is exists\n\nOverwrite It?", "socket bind fault",
                       "No data is received"};
}

void CaptureTest::failedStart()
{
    QFETCH(QString, failure);
    QFETCH(bool, existingFile);
    QFETCH(QStringList, messages);

    int blocker = -1;
    QString path = fixture.dumpPath;
    if (failure == QLatin1String("directory")) {
        // A file dialog opens folders instead of returning them, so the folder appears after the
        // pick.
        QVERIFY(QDir().mkdir(path));
    } else if (failure == QLatin1String("unconvertible group")) {
        fixture.form->CheckBox4Multicast->setChecked(true);
        fixture.form->Edit4Address->setText(QStringLiteral("239.1.1."));
    } else {
        blocker = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any = LoopbackAddress(fixture.port);
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        QCOMPARE(bind(blocker, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    }
    if (existingFile)
        WriteFile(path, "old");

    UiDriver driver;
    driver.answer(QMessageBox::Yes);
    fixture.runCapture(driver);
    if (blocker != -1)
        close(blocker);

    QVERIFY(!driver.timedOut);
    QCOMPARE(driver.texts(), messages);
    QCOMPARE(QFileInfo(path).isDir(), failure == QLatin1String("directory"));
    // An agreed overwrite loses the old file only to a recording that has data.
    if (existingFile)
        QCOMPARE(ReadFile(path), QByteArray("old"));
    else
        QVERIFY(!QFileInfo(path).isFile());
    QCOMPARE(fixture.form->Label4ReceiveBytes->text(), QStringLiteral("not yet"));
    QVERIFY(fixture.form->startTime() != 0.0);
    QCOMPARE(CaptureSocket(), -1);
}

void CaptureTest::closeDuringCaptureStopsIt()
{
    TForm4Control *form = fixture.form.get();
    const QList<QByteArray> payloads{Payload(64, 1)};
    bool closed = true;
    UiDriver driver;
    driver.then([&] { SendDatagrams(fixture.port, payloads); });
    driver.then(SocketDrained, [&] { closed = form->close(); });
    fixture.runCapture(driver);

    QVERIFY(!driver.timedOut);
    QVERIFY(!closed);
    QVERIFY(form->isVisible());
    QCOMPARE(driver.texts(), QStringList{"Dump is finished"});
    QCOMPARE(ReadFile(fixture.dumpPath), payloads.first());
    // With no capture running, the next close request closes the window.
    QVERIFY(form->close());
    QVERIFY(!form->isVisible());
}

void CaptureTest::clickAfterStopRequestIsIgnored()
{
    TForm4Control *form = fixture.form.get();
    UiDriver driver;
    driver.then([form] {
        form->Btn4Dump->click(); // stop request
        form->Btn4Dump->click(); // processed before the loop has noticed it
    });
    fixture.runCapture(driver);

    QVERIFY(!driver.timedOut);
    QCOMPARE(driver.texts(), QStringList{"No data is received"});
    QVERIFY(!form->captureActive());
    QCOMPARE(form->Btn4Dump->text(), QStringLiteral("Dump"));
}

void CaptureTest::closeAfterStopRequestStillCleansUp()
{
    TForm4Control *form = fixture.form.get();
    bool closed = false;
    bool fileOpenWhenClosed = false;
    UiDriver driver;
    driver.then([&] {
        form->Btn4Dump->click();
        fileOpenWhenClosed = QFile::exists(fixture.dumpPath);
        closed = form->close();
    });
    fixture.runCapture(driver);

    QVERIFY(!driver.timedOut);
    QVERIFY(closed);
    QVERIFY(fileOpenWhenClosed);
    // The window was closed before the end: its text went to standard error instead of a box.
    QCOMPARE(driver.texts(), QStringList{});
    QCOMPARE(form->endOnStandardError(), std::optional<CaptureEnd>(CaptureEnd::NoData));
    QVERIFY(!QFile::exists(fixture.dumpPath));
    QCOMPARE(CaptureSocket(), -1);
    QVERIFY(!form->captureActive());
}

void CaptureTest::acceleratorOnlyBeforeFirstCapture()
{
    TForm4Control *form = fixture.form.get();
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form));
    QCOMPARE(form->Btn4Dump->text(), QStringLiteral("&Dump"));

    UiDriver first;
    fixture.sendThenStop(first, {Payload(20, 1)});
    first.onTimeout = [form] { form->Btn4Dump->setText(QStringLiteral("Dump")); };
    // An access key animates the click, so the capture starts a moment later.
    QTest::keyClick(form, Qt::Key_D, Qt::AltModifier);
    QTRY_COMPARE_WITH_TIMEOUT(first.texts(), QStringList{"Dump is finished"}, 10000);
    QVERIFY(!first.timedOut);
    QCOMPARE(form->Btn4Dump->text(), QStringLiteral("Dump"));

    // The caption has lost its access-key mark, so Alt+D no longer starts a capture.
    UiDriver second;
    second.answer(QMessageBox::No);
    QTest::keyClick(form, Qt::Key_D, Qt::AltModifier);
    QTest::qWait(300);
    QVERIFY(second.boxes.isEmpty());
    QCOMPARE(ReadFile(fixture.dumpPath), Payload(20, 1));
}

void CaptureTest::writeFault_data()
{
    QTest::addColumn<int>("datagrams");
    QTest::addColumn<bool>("stopsByItself");

    // Few bytes stay in the file buffer until the file is closed; many overflow it while running.
    QTest::newRow("fault when the file is closed") << 3 << false;
    QTest::newRow("fault while recording") << 1600 << true;
}

void CaptureTest::writeFault()
{
    QFETCH(int, datagrams);
    QFETCH(bool, stopsByItself);

    // A file size limit stands in for a full disk; the write then fails with EFBIG.
    constexpr rlim_t limit = 2000;
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old;
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = limit;

    QList<QByteArray> payloads;
    for (int i = 0; i < datagrams; ++i)
        payloads.append(Payload(1316, i));

    UiDriver driver(30000);
    TForm4Control *form = fixture.form.get();
    driver.then([&] { QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0); });
    // Sent in small groups, each taken before the next, so the socket queue never overflows.
    constexpr int Group = 50;
    for (int start = 0; start < payloads.size(); start += Group) {
        const QList<QByteArray> group = payloads.mid(start, Group);
        driver.then(SocketDrained, [this, group] { SendDatagrams(fixture.port, group); });
    }
    if (!stopsByItself)
        fixture.clickStopWhenDrained(driver);
    fixture.runCapture(driver);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    QVERIFY(!driver.timedOut);
    if (stopsByItself)
        QVERIFY(driver.pendingSteps() > 0);
    // The fault is reported instead of success, and the file keeps what reached the disk.
    QCOMPARE(driver.texts(), QStringList{"file write fault"});
    const QByteArray written = ReadFile(fixture.dumpPath);
    QVERIFY(written.size() > 0);
    QVERIFY(written.size() <= static_cast<qsizetype>(limit));
    QVERIFY(Joined(payloads).startsWith(written));
    QVERIFY(form->receiveBytes() > written.size());
    QCOMPARE(CaptureSocket(), -1);
}

void CaptureTest::lossIsReported_data()
{
    QTest::addColumn<QString>("held");
    QTest::addColumn<int>("datagrams");
    QTest::addColumn<QString>("sentence"); // %1: the number lost

    QTest::newRow("nothing lost") << "nothing" << 200 << "";
    // The receiving thread is held while a burst arrives: the socket's queue overflows.
    QTest::newRow("system queue overflowed")
        << "receiver" << 300
        << "%1 datagrams were lost because the system's receive queue overflowed.";
    // The writing thread is held: the recording buffer fills and the rest finds no room.
    QTest::newRow("recording buffer full") << "writer" << 200
                                           << "%1 datagrams were lost because the recording buffer "
                                              "was full (the file was not written fast enough).";
}

void CaptureTest::lossIsReported()
{
    QFETCH(QString, held);
    QFETCH(int, datagrams);
    QFETCH(QString, sentence);

    QList<QByteArray> payloads;
    for (int i = 0; i < datagrams; ++i)
        payloads.append(Payload(1316, i));

    Gate gate;
    CaptureHooks hooks;
    CaptureRun &run = fixture.form->captureRun();
    if (held == QLatin1String("receiver"))
        hooks.beforeReceiving = gate.hook();
    if (held == QLatin1String("writer")) {
        hooks.beforeWrite = gate.hook();
        run.setRecordBufferSize(64 * 1024);
    }
    run.setHooks(hooks);

    UiDriver driver(30000);
    if (held == QLatin1String("receiver")) {
        driver.then([] { return CaptureSocket() != -1; },
                    [&] {
                        ShrinkReceiveQueue(4096);
                        SendDatagrams(fixture.port, payloads);
                        gate.release();
                    });
        fixture.clickStopWhenDrained(driver);
    } else {
        // Sent in groups, each taken before the next, so the socket's queue never overflows.
        constexpr int Group = 20;
        for (int start = 0; start < payloads.size(); start += Group) {
            const QList<QByteArray> group = payloads.mid(start, Group);
            driver.then(SocketDrained, [this, group] { SendDatagrams(fixture.port, group); });
        }
        fixture.clickStopWhenDrained(driver);
        // The held writer goes on only after the stop: what it holds must still reach the file.
        driver.then([&] { gate.release(); });
    }
    fixture.runCapture(driver);
    gate.release();

    QVERIFY(!driver.timedOut);
    const QByteArray written = ReadFile(fixture.dumpPath);
    QCOMPARE(written.size() % 1316, 0);
    const int kept = static_cast<int>(written.size() / 1316);
    // What was kept is the stream's beginning, whole and in order.
    QCOMPARE(written, Joined(payloads.mid(0, kept)));
    QCOMPARE(fixture.form->receiveBytes(), written.size());
    if (sentence.isEmpty()) {
        QCOMPARE(kept, datagrams);
        QCOMPARE(driver.texts(), QStringList{"Dump is finished"});
    } else {
        QVERIFY(kept > 0 && kept < datagrams);
        QCOMPARE(driver.texts(),
                 QStringList{"Dump is finished\n\n" + sentence.arg(datagrams - kept)});
    }
}

void CaptureTest::dialogDuringCaptureLosesNothing()
{
    // While the file dialog is up, the window's thread serves only the dialog. A stream far
    // larger than the socket's queue arrives meanwhile, and every datagram must still be kept.
    QList<QByteArray> payloads;
    for (int i = 0; i < 1000; ++i)
        payloads.append(Payload(1316, i));

    std::atomic<bool> sent{false};
    std::thread sender;
    UiDriver driver(30000);
    TForm4Control *form = fixture.form.get();
    driver.dialogHandler = [&](QWidget *dialog) {
        sender = std::thread([&] {
            // About a second at a modest rate, bounded by the count.
            for (int start = 0; start < payloads.size(); start += 20) {
                SendDatagrams(fixture.port, payloads.mid(start, 20));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            sent = true;
        });
        auto *closer = new QTimer(dialog);
        QObject::connect(closer, &QTimer::timeout, dialog, [&sent, dialog] {
            if (sent)
                dialog->close();
        });
        closer->start(50);
    };
    driver.then([] { return CaptureSocket() != -1; },
                [form] {
                    // Room for a burst of 20, far from the whole second's stream.
                    ShrinkReceiveQueue(64 * 1024);
                    form->Button1->click(); // returns when the dialog is closed
                });
    fixture.clickStopWhenDrained(driver);
    fixture.runCapture(driver);
    if (sender.joinable())
        sender.join();

    QVERIFY(!driver.timedOut);
    QVERIFY(sent);
    QCOMPARE(driver.texts(), QStringList{"Dump is finished"});
    QCOMPARE(ReadFile(fixture.dumpPath), Joined(payloads));
    QCOMPARE(form->receiveBytes(), Joined(payloads).size());
}

void CaptureTest::stopWritesEverythingBuffered()
{
    // Datagrams still in memory when Stop is clicked are written, synced and closed before the
    // end message, and the byte label ends on the file's exact size.
    QList<QByteArray> payloads;
    for (int i = 0; i < 300; ++i)
        payloads.append(Payload(1000 + i, i));

    Gate gate;
    fixture.form->captureRun().setHooks({{}, gate.hook()});
    UiDriver driver;
    TForm4Control *form = fixture.form.get();
    bool messageBeforeRelease = false;
    // Sent in groups, each taken before the next: the socket's queue is not what is tested here.
    for (int start = 0; start < payloads.size(); start += 20) {
        const QList<QByteArray> group = payloads.mid(start, 20);
        driver.then(SocketDrained, [this, group] { SendDatagrams(fixture.port, group); });
    }
    fixture.clickStopWhenDrained(driver);
    driver.then([&] {
        messageBeforeRelease = !driver.boxes.isEmpty();
        gate.release();
    });
    fixture.runCapture(driver);
    gate.release();

    QVERIFY(!driver.timedOut);
    QVERIFY(!messageBeforeRelease);
    QCOMPARE(driver.texts(), QStringList{"Dump is finished"});
    QCOMPARE(ReadFile(fixture.dumpPath), Joined(payloads));
    QCOMPARE(form->Label4ReceiveBytes->text(), ReceiveBytesText(Joined(payloads).size(), ","));
}

void CaptureTest::fileLabelShowsFileBeingWritten()
{
    // Cut by size: the second datagram does not fit beside the first and starts a new file,
    // which the label names while the capture runs; then the label names the picked file again.
    TForm4Control *form = fixture.form.get();
    form->captureRun().setRotation(std::nullopt, 1000, std::nullopt);
    const QList<QByteArray> payloads = Payloads(QList<int>{600, 700});
    const QDir folder(fixture.dir->path());
    const auto files = [&folder] { return folder.entryList(QDir::Files, QDir::Name); };
    QString labelAtStart;
    QString labelAfterCut;

    UiDriver driver;
    const std::uint16_t port = fixture.port;
    driver.then([] { return CaptureSocket() != -1; },
                [&] { SendDatagrams(port, payloads.mid(0, 1)); });
    driver.then(SocketDrained, [&] {
        form->repaint();
        labelAtStart = form->Label4FileName->text();
        SendDatagrams(port, payloads.mid(1));
    });
    driver.then(
        [&] {
            form->repaint();
            return files().size() == 2 && form->Label4FileName->text() == files().at(1);
        },
        [&] {
            labelAfterCut = form->Label4FileName->text();
            form->Btn4Dump->click();
        });
    fixture.runCapture(driver);

    QVERIFY(!driver.timedOut);
    QCOMPARE(driver.texts(), QStringList{QStringLiteral("Dump is finished")});
    const QStringList written = files();
    QCOMPARE(written.size(), 2);
    // Named by the time each was opened, after the picked name.
    static const QRegularExpression Stamped(
        QStringLiteral("^capture-\\d{8}-\\d{6}(_000002)?\\.dmp$"));
    for (const QString &name : written)
        QVERIFY2(Stamped.match(name).hasMatch(), qPrintable(name));
    QCOMPARE(labelAtStart, written.at(0));
    QCOMPARE(labelAfterCut, written.at(1));
    QCOMPARE(ReadFile(folder.filePath(written.at(0))), payloads.at(0));
    QCOMPARE(ReadFile(folder.filePath(written.at(1))), payloads.at(1));
    form->repaint();
    QCOMPARE(form->Label4FileName->text(), QStringLiteral("capture.dmp"));
}

void CaptureTest::stopKeepsEverythingReceivedBeforeIt()
{
    // The receiving thread is held for 300 ms, as on a busy machine, while a burst arrives and
    // Stop is clicked: every datagram that arrived before the click belongs to the capture.
    constexpr int Count = 2500;
    QList<QByteArray> payloads;
    for (int i = 0; i < Count; ++i)
        payloads.append(Payload(200, i));

    Gate gate;
    fixture.form->captureRun().setHooks({gate.hook(), {}});
    UiDriver driver(30000);
    TForm4Control *form = fixture.form.get();
    bool roomForAll = false;
    driver.then([] { return CaptureSocket() != -1; },
                [&] {
                    // Room in the socket's queue for the whole burst, where the process may
                    // take it: the queue is not what is tested here.
                    const int room = 32 << 20;
                    roomForAll = setsockopt(CaptureSocket(), SOL_SOCKET, SO_RCVBUFFORCE, &room,
                                            sizeof room) == 0;
                    QCOMPARE(SendDatagrams(fixture.port, payloads), Count);
                    form->Btn4Dump->click(); // the stop request
                    QTimer::singleShot(300, [&gate] { gate.release(); });
                });
    fixture.runCapture(driver);
    gate.release();

    QVERIFY(!driver.timedOut);
    if (!roomForAll)
        QSKIP("the socket's queue cannot hold the whole burst here (needs root)");
    QCOMPARE(driver.texts(), QStringList{"Dump is finished"});
    QCOMPARE(ReadFile(fixture.dumpPath), Joined(payloads));
    QCOMPARE(form->receiveBytes(), Joined(payloads).size());
}

void CaptureTest::durationHoldsWhileDialogIsOpen()
{
    // The capture's time is up while Set Filename is open: it ends then, not when the dialog
    // closes, and says so once it has.
    TForm4Control *form = fixture.form.get();
    form->captureRun().setDuration(std::chrono::milliseconds(1000));
    const QByteArray inTime = Payload(500, 1);
    const QByteArray late = Payload(700, 2);
    QElapsedTimer sinceStart;
    bool lateSent = false;
    bool endShownWhileOpen = false;

    UiDriver driver(30000);
    driver.dialogHandler = [&](QWidget *dialog) {
        auto *ticker = new QTimer(dialog);
        QObject::connect(ticker, &QTimer::timeout, dialog, [&, dialog] {
            if (!lateSent && sinceStart.elapsed() >= 2000) {
                lateSent = SendDatagrams(fixture.port, {late}) == 1;
            } else if (lateSent && sinceStart.elapsed() >= 2600) {
                endShownWhileOpen = !driver.boxes.isEmpty();
                dialog->close();
            }
        });
        ticker->start(20);
    };
    driver.then([] { return CaptureSocket() != -1; },
                [&] {
                    SendDatagrams(fixture.port, {inTime});
                    form->Button1->click(); // returns when the dialog is closed
                });
    sinceStart.start();
    fixture.runCapture(driver);

    QVERIFY(!driver.timedOut);
    QVERIFY(lateSent);
    QVERIFY(!endShownWhileOpen);
    QCOMPARE(driver.texts(), QStringList{"Dump is finished"});
    QCOMPARE(ReadFile(fixture.dumpPath), inTime);
    QCOMPARE(form->receiveBytes(), inTime.size());
}

void CaptureTest::closeWhileFinishingReportsOnStandardError()
{
    // A slow disk that then fills: the first close stops the capture, a second one while the
    // rest is still being written closes the window. Its end must still reach the user.
    TForm4Control *form = fixture.form.get();
    const QString path = fixture.dumpPath;
    QList<QByteArray> payloads;
    for (int i = 0; i < 100; ++i)
        payloads.append(Payload(1316, i));
    // A file size limit stands in for the full disk; past it a write fails with EFBIG.
    constexpr rlim_t Limit = 64 * 1024;
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old;
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = Limit;

    Gate disksSlow;
    form->captureRun().setHooks({{}, disksSlow.hook()});
    // Standard error goes to a pipe for the length of the capture.
    int errorPipe[2];
    QCOMPARE(pipe2(errorPipe, O_CLOEXEC | O_NONBLOCK), 0);
    const int savedError = dup(STDERR_FILENO);
    QVERIFY(savedError != -1);

    bool firstClosed = true;
    bool secondClosed = false;
    UiDriver driver(30000);
    constexpr int Group = 20;
    for (int start = 0; start < payloads.size(); start += Group) {
        const QList<QByteArray> group = payloads.mid(start, Group);
        driver.then(SocketDrained, [this, group] { SendDatagrams(fixture.port, group); });
    }
    driver.then(SocketDrained, [&] {
        firstClosed = form->close();
        secondClosed = form->close();
        dup2(errorPipe[1], STDERR_FILENO);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        disksSlow.release();
    });
    fixture.runCapture(driver);
    disksSlow.release();
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    dup2(savedError, STDERR_FILENO);
    close(savedError);
    QByteArray errors;
    char chunk[4096];
    for (ssize_t got; (got = read(errorPipe[0], chunk, sizeof chunk)) > 0;)
        errors.append(chunk, got);
    close(errorPipe[0]);
    close(errorPipe[1]);

    QVERIFY(!driver.timedOut);
    QVERIFY(!firstClosed);
    QVERIFY(secondClosed);
    QVERIFY(!form->isVisible());
    QVERIFY(!form->captureActive());
    // No box for a closed window: the text went to standard error, and the program's status
    // will tell it too.
    QCOMPARE(driver.texts(), QStringList{});
    QVERIFY2(errors.endsWith("file write fault\n"), errors.constData());
    QCOMPARE(form->endOnStandardError(), std::optional<CaptureEnd>(CaptureEnd::FileFault));
    const QByteArray written = ReadFile(path);
    QVERIFY(written.size() > 0);
    QVERIFY(written.size() < Joined(payloads).size());
    QVERIFY(Joined(payloads).startsWith(written));
}

void CaptureTest::fileAppearingMeanwhileIsNotEmptied()
{
    // No file when Dump is clicked, so nobody is asked; one appears before the capture opens
    // its own (here: when the start time is read). It is not the capture's to empty.
    TForm4Control *form = fixture.form.get();
    const QByteArray theirs("someone else's recording");
    bool armed = false;
    form->setClock([&] {
        if (armed) {
            armed = false;
            WriteFile(fixture.dumpPath, theirs);
        }
        return 46371.25;
    });
    UiDriver driver;
    armed = true;
    fixture.runCapture(driver);

    QVERIFY(!driver.timedOut);
    QCOMPARE(driver.texts(), (QStringList{"file handling fault", "No data is received"}));
    QCOMPARE(ReadFile(fixture.dumpPath), theirs);
}

QTEST_MAIN(CaptureTest)
// The window records in the pcap format as the command line asked: one record per datagram, its
// UDP header naming the port, and tcpdump reads the file as it is.
void CaptureTest::pcapFormatFromTheWindow()
{
    TForm4Control *form = fixture.form.get();
    form->captureRun().setFormat(DumpFormat::Pcap);
    const QList<QByteArray> payloads = Payloads({10, 1316, 1});

    UiDriver driver;
    fixture.sendThenStop(driver, payloads);
    fixture.runCapture(driver);

    QVERIFY(!driver.timedOut);
    QCOMPARE(driver.texts(), QStringList{"Dump is finished"});
    // The byte count is of the payloads, as in a raw dump.
    QCOMPARE(form->receiveBytes(), Joined(payloads).size());
    const QByteArray file = ReadFile(fixture.dumpPath);
    QVERIFY(file.startsWith(QByteArray::fromHex("4d3cb2a1")));
    qsizetype at = PcapFileHeaderSize;
    for (const QByteArray &payload : payloads) {
        QVERIFY(at + qsizetype(PcapRecordPrefixSize) <= file.size());
        const auto byteAt = [&](qsizetype i) { return std::uint8_t(file.at(i)); };
        const qsizetype udp = at + PcapRecordHeaderSize + Ipv4HeaderSize;
        QCOMPARE((byteAt(udp + 2) << 8) | byteAt(udp + 3), int(fixture.port));
        QCOMPARE(file.mid(at + qsizetype(PcapRecordPrefixSize), payload.size()), payload);
        at += qsizetype(PcapRecordPrefixSize) + payload.size();
    }
    QCOMPARE(at, file.size());

#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer cannot start a process from this threaded test; the plain build reads it.
    QSKIP("tcpdump is not run under ThreadSanitizer");
#endif
    const QString tcpdump = QStandardPaths::findExecutable(QStringLiteral("tcpdump"));
    if (tcpdump.isEmpty())
        QSKIP("tcpdump is not installed");
    QProcess reader;
    reader.start(tcpdump, {"-nn", "-r", fixture.dumpPath});
    QVERIFY(reader.waitForFinished(30000));
    QCOMPARE(reader.exitCode(), 0);
    const QStringList lines =
        QString::fromLatin1(reader.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), payloads.size());
    for (qsizetype i = 0; i < lines.size(); ++i)
        QVERIFY2(lines[i].contains(QStringLiteral("127.0.0.1.%1: UDP, length %2")
                                       .arg(fixture.port)
                                       .arg(payloads[i].size())),
                 qPrintable(lines[i]));
}

#include "tst_capture.moc"
