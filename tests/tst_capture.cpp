// Unicast captures through the real window: real sockets on 127.0.0.1, real files, real boxes.

#include "formfixture.h"
#include "ui/statustext.h"

#include <QLocale>

#include <sys/resource.h>

#include <csignal>
#include <numeric>

using namespace halvorn;

namespace {

QList<QByteArray> Payloads(const QList<int> &sizes)
{
    QList<QByteArray> payloads;
    for (int i = 0; i < sizes.size(); ++i)
        payloads.append(Payload(sizes[i], i + 1));
    return payloads;
}

QByteArray Joined(const QList<QByteArray> &payloads)
{
    QByteArray joined;
    for (const QByteArray &payload : payloads)
        joined += payload;
    return joined;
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
        << QList<int>{1881, 5, 4000} << QList<int>{1} << "Dump is finished";
    QTest::newRow("only oversized")
        << QList<int>{1881, 65000} << QList<int>{} << "No data is received";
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
    QCOMPARE(UdpSocket, -1);
    // The byte label ends on the exact count.
    QCOMPARE(form->Label4ReceiveBytes->text(), ReceiveBytesText(Joined(expected).size(), ","));
}

void CaptureTest::overwriteQuestion_data()
{
    QTest::addColumn<bool>("agree");
    QTest::newRow("No keeps the file") << false;
    QTest::newRow("Yes replaces it") << true;
}

void CaptureTest::overwriteQuestion()
{
    QFETCH(bool, agree);
    const QByteArray old("old contents, longer than the new payload");
    WriteFile(fixture.dumpPath, old);
    const QList<QByteArray> payloads{Payload(10, 3)};

    UiDriver driver;
    driver.answer(agree ? QMessageBox::Yes : QMessageBox::No);
    if (agree)
        fixture.sendThenStop(driver, payloads);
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

    if (agree) {
        QCOMPARE(driver.texts(), (QStringList{question.text, "Dump is finished"}));
        QCOMPARE(ReadFile(fixture.dumpPath), payloads.first());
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
    QVERIFY(!QFileInfo(path).isFile());
    QCOMPARE(fixture.form->Label4ReceiveBytes->text(), QStringLiteral("not yet"));
    QVERIFY(fixture.form->startTime() != 0.0);
    QCOMPARE(UdpSocket, -1);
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
    QVERIFY(!QFile::exists(fixture.dumpPath));
    QCOMPARE(UdpSocket, -1);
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
    QCOMPARE(UdpSocket, -1);
}

QTEST_MAIN(CaptureTest)
#include "tst_capture.moc"
