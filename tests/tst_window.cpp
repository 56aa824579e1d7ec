// The window itself: layout, status labels, the dump file choice and the error box.

#include "app/application.h"
#include "formfixture.h"
#include "streamgen.h"
#include "ui/startoptions.h"
#include "ui/statustext.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLocale>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryFile>

using namespace halvorn;

namespace {

// One second as a fraction of a day. The window's clock counts in days, so an offset in seconds is
// multiplied by this before it is added to a time.
constexpr double Second = 1.0 / 86400.0;

// What the file dialog offers at the moment it opens, kept as plain values because the dialog
// itself is gone when the checks run.
struct DialogState
{
    QString fileName;
    QString directory;
    QString filter;
};

// Looks up the name edit by its Qt object name and uses it without a null test, so it needs a
// dialog drawn by Qt. A native dialog has no such child widget.
DialogState StateOf(QFileDialog *dialog)
{
    return {dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->text(),
            dialog->directory().absolutePath(), dialog->selectedNameFilter()};
}

// An object whose event handler throws, as a faulty handler would.
class ThrowingObject : public QObject
{
public:
    // Chooses what is thrown: false gives a std::runtime_error with a text, true gives a plain
    // int.
    bool throwValue = false;

protected:
    bool event(QEvent *event) override
    {
        // Other events go to QObject as usual, so the object misbehaves just for the one event
        // that a test posts to it.
        if (event->type() != QEvent::User)
            return QObject::event(event);
        // An int does not derive from std::exception, so a handler for that type passes it by and
        // there is no what() text to show.
        if (throwValue)
            throw 42;
        throw std::runtime_error("Handler failed");
    }
};

// Standard error sent to a temporary file while it lives.
class StandardErrorToFile
{
public:
    StandardErrorToFile()
    {
        // The duplicate keeps the real standard error reachable while descriptor 2 points to the
        // file. If the file can't be opened, saved stays -1 and nothing is redirected.
        saved = file.open() ? dup(STDERR_FILENO) : -1;
        // Redirects only once a duplicate exists, since standard error could not be put back
        // without one.
        redirected = saved != -1 && dup2(file.handle(), STDERR_FILENO) != -1;
    }
    // Covers a test that leaves early on a failed check. The destructor body runs before the
    // members are destroyed, so standard error is back in place before the temporary file is
    // closed and removed.
    ~StandardErrorToFile() { restore(); }
    // Two copies would hold the same saved descriptor, and each would restore from it and close
    // it.
    StandardErrorToFile(const StandardErrorToFile &) = delete;
    StandardErrorToFile &operator=(const StandardErrorToFile &) = delete;

    // Standard error as it was before, and what was written to it meanwhile.
    QString restoreAndRead()
    {
        // Restoring first ends the redirection, so the text read afterwards is complete and later
        // messages go to the real standard error.
        restore();
        return QString::fromUtf8(ReadFile(file.fileName()));
    }

    // Tells whether the constructor succeeded. It stays true after a restore, so it does not say
    // where standard error points now.
    bool redirected = false;

private:
    void restore()
    {
        // A value of -1 means either that nothing was saved or that it was already restored. This
        // lets the destructor call restore() again after restoreAndRead().
        if (saved == -1)
            return;
        // dup2 replaces descriptor 2 in one step; the duplicate is then no longer needed and is
        // closed so that it does not leak.
        dup2(saved, STDERR_FILENO);
        close(saved);
        saved = -1;
    }

    QTemporaryFile file;
    int saved = -1;
};

} // namespace

// Qt Test runs init() and cleanup() around each test function, and around each row where a
// matching _data function supplies rows. Every row therefore starts with a newly set up fixture.
class WindowTest : public QObject
{
    Q_OBJECT

private slots:
    // Set before the first window is made, so that text formatted with the default locale does not
    // depend on the machine's settings.
    void initTestCase() { QLocale::setDefault(QLocale::c()); }
    void init() { fixture.setUp(); }
    // Drops the window after each run while the fixture object lives on, so no window survives
    // into the next test.
    void cleanup() { fixture.form.reset(); }

    void initialState();
    void layout_data();
    void layout();
    void labelsDuringCapture();
    void dialogCancelChangesNothing();
    void dialogRemembersConfirmedChoice();
    void pickDuringCaptureDoesNotRedirectIt_data();
    void pickDuringCaptureDoesNotRedirectIt();
    void escapedExceptionShowsErrorBox_data();
    void escapedExceptionShowsErrorBox();
    void damagedStreamEndMessage_data();
    void damagedStreamEndMessage();
    void logsDamageUpstream();
    void recordsTwoPathsMerged_data();
    void recordsTwoPathsMerged();
    void logsAPathThatFallsSilent();

private:
    FormFixture fixture;
};

void WindowTest::initialState()
{
    // A window of its own, because the fixture's window already has another dump file
    // (capture.dmp) in place of the default that is checked here.
    TForm4Control form;
    form.show();
    // Keyboard focus needs an active window. Without this wait QApplication::focusWidget() could
    // still be null in the focus checks below.
    QVERIFY(QTest::qWaitForWindowActive(&form));

    QCOMPARE(form.windowTitle(), QStringLiteral("Halvorn - https://halvorn.example.org"));
    QCOMPARE(form.size(), QSize(437, 136));
    // Equal minimum and maximum sizes mean that the user can't resize the window.
    QCOMPARE(form.minimumSize(), form.maximumSize());
    QCOMPARE(form.dumpFileNameText(), QCoreApplication::applicationDirPath() + "/default.dmp");
    QCOMPARE(form.Label4FileName->text(), QStringLiteral("default.dmp"));
    QCOMPARE(form.Label4ReceiveBytes->text(), QStringLiteral("not yet"));
    QCOMPARE(form.Label4ElapsedTime->text(), QStringLiteral("not yet"));
    QCOMPARE(form.Edit4Port->text(), QStringLiteral("5000"));
    QCOMPARE(form.Edit4Address->text(), QStringLiteral("224.0.0.2"));
    QVERIFY(form.CheckBox4Multicast->isChecked());
    QCOMPARE(form.Btn4Dump->text(), QStringLiteral("&Dump"));
    QCOMPARE(form.Button1->text(), QStringLiteral("Set &Filename"));

    QCOMPARE(QApplication::focusWidget(), form.Edit4Port);
    // The order expected after the port edit, which has the focus at the start. The fifth Tab
    // comes back to it, so the list proves that the chain is closed.
    const QList<QWidget *> tabOrder{form.Edit4Address, form.CheckBox4Multicast, form.Btn4Dump,
                                    form.Button1, form.Edit4Port};
    for (QWidget *next : tabOrder) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
}

void WindowTest::layout_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    // The numbers are x, y, width and height, relative to the parent widget. The right edge of
    // this box, 8 + 421 = 429, is also that of the Dump button, 354 + 75, which leaves 8 of the
    // window's 437 pixels.
    QTest::newRow("group box") << "GroupBox4StreamInformation" << QRect(8, 8, 421, 89);
    QTest::newRow("port edit") << "Edit4Port" << QRect(355, 54, 54, 21);
    QTest::newRow("address edit") << "Edit4Address" << QRect(251, 54, 89, 21);
    QTest::newRow("multicast box") << "CheckBox4Multicast" << QRect(251, 34, 89, 17);
    QTest::newRow("Dump") << "Btn4Dump" << QRect(354, 103, 75, 25);
    QTest::newRow("Set Filename") << "Button1" << QRect(273, 103, 75, 25);
    // Labels size themselves to their text: only where they start is fixed.
    QTest::newRow("Save Filename:") << "L1" << QRect(12, 19, 0, 0);
    QTest::newRow("Receive Bytes:") << "L2" << QRect(12, 38, 0, 0);
    QTest::newRow("Elapsed Time:") << "L3" << QRect(12, 57, 0, 0);
    QTest::newRow("UDP Port:") << "Label1" << QRect(355, 35, 0, 0);
    QTest::newRow("file name") << "Label4FileName" << QRect(104, 19, 0, 0);
    QTest::newRow("bytes") << "Label4ReceiveBytes" << QRect(104, 38, 0, 0);
    QTest::newRow("elapsed") << "Label4ElapsedTime" << QRect(104, 57, 0, 0);
}

void WindowTest::layout()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    TForm4Control *form = fixture.form.get();
    const QHash<QString, QWidget *> widgets{
        {"GroupBox4StreamInformation", form->GroupBox4StreamInformation},
        {"Edit4Port", form->Edit4Port},
        {"Edit4Address", form->Edit4Address},
        {"CheckBox4Multicast", form->CheckBox4Multicast},
        {"Btn4Dump", form->Btn4Dump},
        {"Button1", form->Button1},
        {"L1", form->L1},
        {"L2", form->L2},
        {"L3", form->L3},
        {"Label1", form->Label1},
        {"Label4FileName", form->Label4FileName},
        {"Label4ReceiveBytes", form->Label4ReceiveBytes},
        {"Label4ElapsedTime", form->Label4ElapsedTime},
    };
    QWidget *widget = widgets.value(name);
    // value() gives null for a name that is not in the table, so a mistyped row fails here before
    // the pointer is used.
    QVERIFY(widget);
    // A rectangle of size 0 by 0 counts as empty and marks a label row. Its corner is still valid,
    // so L1, for example, is compared at (12, 19) and its size is ignored. The parent is checked
    // too, because the position means nothing without it.
    if (geometry.isEmpty()) {
        QCOMPARE(widget->pos(), geometry.topLeft());
        QCOMPARE(widget->parentWidget(), form->GroupBox4StreamInformation);
    } else {
        QCOMPARE(widget->geometry(), geometry);
    }
}

void WindowTest::labelsDuringCapture()
{
    TForm4Control *form = fixture.form.get();
    // A time in days; the fraction .25 stands for 06:00. It is exact in binary, so the start time
    // can be compared for equality at the end.
    const double start = 46371.25;
    double now = start;
    // The clock reads the variable by reference, so a later step can move the time forward by an
    // hour without any waiting.
    form->setClock([&now] { return now; });

    UiDriver driver;
    QStringList seen;
    // A step pairs a condition with the action to take once it holds. The steps are laid down
    // before runCapture(), because they have to act while the capture is going on.
    driver.then([] { return CaptureSocket() != -1; },
                [&] {
                    SendDatagrams(fixture.port, {Payload(1000, 1), Payload(316, 2)});
                });
    // Waits for both datagrams, 1000 + 316 = 1316 bytes, before time moves. The jump is 3600 + 120
    // + 5 = 3725 seconds, which the label shows as 01:02:05.
    driver.then([&] { return form->receiveBytes() == 1316; },
                [&] { now = start + (3600 + 2 * 60 + 5) * Second; });
    // The loop repaints on every pass, which refreshes all three labels.
    driver.then([&] { return form->Label4ElapsedTime->text() == QLatin1String("01:02:05"); },
                [&] {
                    // The texts are taken before the click, so they show the labels of a capture
                    // that is still running.
                    seen =
                        QStringList{form->Label4FileName->text(), form->Label4ReceiveBytes->text(),
                                    form->Label4ElapsedTime->text()};
                    form->Btn4Dump->click();
                });
    fixture.runCapture(driver);

    QVERIFY(!driver.timedOut);
    QCOMPARE(seen, (QStringList{"capture.dmp", "1,316", "01:02:05"}));
    // The clock moved only after the capture had begun, so the start time must still be the first
    // value.
    QCOMPARE(form->startTime(), start);
    // After the capture the byte label reads exactly the size of the file.
    QCOMPARE(QFileInfo(fixture.dumpPath).size(), 1316);
}

void WindowTest::dialogCancelChangesNothing()
{
    TForm4Control *form = fixture.form.get();
    UiDriver driver;
    // Proves that the handler ran. Without it the test would also pass if the button opened no
    // dialog at all.
    bool cancelled = false;
    driver.dialogHandler = [&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText("other.dmp");
        dialog->reject();
        cancelled = true;
    };
    // The handler is set before this click, because the checks that follow expect the dialog to
    // have opened and closed within it.
    form->Button1->click();

    QVERIFY(cancelled);
    QCOMPARE(form->dumpFileNameText(), fixture.dumpPath);
    QCOMPARE(form->Label4FileName->text(), QStringLiteral("capture.dmp"));
}

void WindowTest::dialogRemembersConfirmedChoice()
{
    // A window of its own, so the first opening really is the first.
    TForm4Control form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const QString folder = fixture.dir->path();

    QList<DialogState> openings;
    QString title;
    // Opens the dialog once and notes its state before touching anything, so the record shows what
    // the window offered and not what the test entered.
    auto openAnd = [&](bool pick) {
        UiDriver driver;
        driver.dialogHandler = [&](QWidget *modal) {
            auto *dialog = qobject_cast<QFileDialog *>(modal);
            title = dialog->windowTitle();
            openings.append(StateOf(dialog));
            if (!pick) {
                dialog->reject();
                return;
            }
            // As a user would: go to the folder, pick the second filter, type a bare name.
            dialog->setDirectory(folder);
            auto *types = dialog->findChild<QComboBox *>(QStringLiteral("fileTypeCombo"));
            QCOMPARE(types->count(), 2);
            types->setCurrentIndex(1);
            // Changing the index from code does not emit activated(), which Qt keeps for a choice
            // by the user. It is emitted by hand so that the dialog applies the second filter.
            emit types->activated(1);
            TypeFileNameAndAccept(dialog, QStringLiteral("session"));
        };
        form.Button1->click();
    };

    // The second opening shows that the confirmed choice is remembered, and the third that the
    // cancel in between did not lose it.
    openAnd(true);
    openAnd(false);
    openAnd(false);

    QCOMPARE(title, QStringLiteral("Set dump filename"));
    QCOMPARE(openings.size(), 3);
    // Nothing has been confirmed yet, so the name is empty and the first filter is selected.
    QCOMPARE(openings[0].fileName, QString());
    QCOMPARE(openings[0].filter, QStringLiteral("Dump (.dmp) (*.dmp)"));
    // The default suffix completes the bare name, and the label follows at once.
    const QString picked = folder + "/session.dmp";
    QCOMPARE(form.dumpFileNameText(), picked);
    QCOMPARE(form.Label4FileName->text(), QStringLiteral("session.dmp"));
    // Later openings start from the confirmed choice, also after a cancel.
    for (int i : {1, 2}) {
        QCOMPARE(openings[i].fileName, QStringLiteral("session.dmp"));
        QCOMPARE(openings[i].directory, folder);
        QCOMPARE(openings[i].filter, QStringLiteral("All (*.*)"));
    }
}

void WindowTest::pickDuringCaptureDoesNotRedirectIt_data()
{
    QTest::addColumn<bool>("withData");
    QTest::newRow("data goes to the first file") << true;
    QTest::newRow("no data removes the first file only") << false;
}

void WindowTest::pickDuringCaptureDoesNotRedirectIt()
{
    QFETCH(bool, withData);
    TForm4Control *form = fixture.form.get();
    const QString other = fixture.dir->filePath(QStringLiteral("other.dmp"));
    // Known content makes any change visible: if the capture wrote to, emptied or removed the
    // newly picked file, the comparison with "kept" would fail.
    WriteFile(other, "kept");

    UiDriver driver;
    QString labelAfterPick;
    driver.dialogHandler = [&](QWidget *modal) {
        TypeFileNameAndAccept(qobject_cast<QFileDialog *>(modal), other);
    };
    // An open socket shows that the capture is under way, so the new name is picked in the middle
    // of it and before any data is sent.
    driver.then([] { return CaptureSocket() != -1; },
                [&] {
                    form->Button1->click();
                    labelAfterPick = form->Label4FileName->text();
                    if (withData)
                        SendDatagrams(fixture.port, {Payload(77, 1)});
                });
    fixture.clickStopWhenDrained(driver);
    fixture.runCapture(driver);

    QVERIFY(!driver.timedOut);
    QCOMPARE(labelAfterPick, QStringLiteral("other.dmp"));
    QCOMPARE(form->dumpFileNameText(), other);
    QCOMPARE(ReadFile(other), QByteArray("kept"));
    QCOMPARE(ReadFile(fixture.dumpPath), withData ? Payload(77, 1) : QByteArray());
    // An empty result above can't tell an empty file from a removed one. This check does: the file
    // must be gone when nothing was received.
    QCOMPARE(QFile::exists(fixture.dumpPath), withData);
}

void WindowTest::escapedExceptionShowsErrorBox_data()
{
    QTest::addColumn<bool>("throwValue");
    QTest::addColumn<QString>("text");
    // The thrown text has no full stop; the box is expected to show it with one.
    QTest::newRow("exception") << false << "Handler failed.";
    QTest::newRow("not an exception object") << true << "";
}

void WindowTest::escapedExceptionShowsErrorBox()
{
    QFETCH(bool, throwValue);
    QFETCH(QString, text);
    ThrowingObject faulty;
    faulty.throwValue = throwValue;

    UiDriver driver;
    // Posted and not sent, so that the event loop delivers it while QTRY_COMPARE waits. The queue
    // takes ownership of the event, which is why it is made with new.
    QCoreApplication::postEvent(&faulty, new QEvent(QEvent::User));
    QTRY_COMPARE(driver.boxes.size(), 1);

    const SeenBox &box = driver.boxes.first();
    QCOMPARE(box.title, QStringLiteral("Halvorn"));
    QCOMPARE(box.text, text);
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // The loop goes on with the next event.
    bool delivered = false;
    QTimer::singleShot(0, [&delivered] { delivered = true; });
    QTRY_VERIFY(delivered);
}

void WindowTest::damagedStreamEndMessage_data()
{
    QTest::addColumn<bool>("stripRtp");
    QTest::addColumn<QString>("lastSentence");
    QTest::newRow("as received") << false
                                 << "Each datagram starts with a 12-byte RTP header; --strip-rtp "
                                    "records the transport stream alone.";
    QTest::newRow("--strip-rtp")
        << true
        << "The 12-byte RTP headers were left out: the file holds the transport stream alone.";
}

void WindowTest::damagedStreamEndMessage()
{
    QFETCH(bool, stripRtp);
    QFETCH(QString, lastSentence);
    StartOptions options;
    options.recording.settings.stripRtp = stripRtp;
    ApplyStartOptions(*fixture.form, options);

    // An encoder's RTP stream that lost three datagrams on its way.
    QList<QByteArray> payloads;
    QByteArray expected;
    // Leaves out 20 and 21 together and 40 alone: three datagrams lost in two gaps. The end
    // message therefore counts 3 missing datagrams but 2 continuity errors.
    for (std::uint16_t sequence = 0; sequence < 60; ++sequence) {
        if (sequence == 20 || sequence == 21 || sequence == 40)
            continue;
        const std::string datagram = streamgen::RtpTsDatagram(sequence);
        payloads.append(QByteArray::fromStdString(datagram));
        // The expected file grows along with the payloads; substr(12) drops the RTP header when
        // the option is on.
        expected += QByteArray::fromStdString(stripRtp ? datagram.substr(12) : datagram);
    }
    UiDriver driver;
    fixture.sendThenStop(driver, payloads);
    fixture.runCapture(driver);

    QVERIFY(!driver.timedOut);
    // Comparing with a list of one text also checks that no other box appeared.
    QCOMPARE(driver.texts(),
             QStringList{"Dump is finished\n\n3 datagrams were missing from the stream before it "
                         "arrived (gaps in its RTP sequence numbers).\n2 continuity errors on the "
                         "only PID of the transport stream.\n" +
                         lastSentence});
    QCOMPARE(ReadFile(fixture.dumpPath), expected);
}

// The window's standard error tells damage upstream when it is found, with the time, as the
// headless log does.
void WindowTest::logsDamageUpstream()
{
    QList<QByteArray> payloads;
    // Two neighbouring numbers are left out, so there is a single gap of 2 datagrams.
    for (std::uint16_t sequence = 0; sequence < 60; ++sequence)
        if (sequence != 20 && sequence != 21)
            payloads.append(QByteArray::fromStdString(streamgen::RtpTsDatagram(sequence)));
    StandardErrorToFile errors;
    QVERIFY(errors.redirected);
    UiDriver driver;
    fixture.sendThenStop(driver, payloads);
    fixture.runCapture(driver);
    const QString lines = errors.restoreAndRead();

    QVERIFY(!driver.timedOut);
    // A local time with milliseconds and UTC offset, then the message. The anchors ^ and $ fit
    // because the log is split into lines before the pattern is applied.
    static const QRegularExpression Gap(
        QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d )"
                       R"(upstream: 2 datagrams missing \(RTP sequence gap\)$)"));
    // Exactly one match: the gap is logged once, not once for each missing datagram.
    QVERIFY2(lines.split(u'\n').filter(Gap).size() == 1, qPrintable(lines));
}

void WindowTest::recordsTwoPathsMerged_data()
{
    QTest::addColumn<QList<int>>("leftOutFirst"); // datagrams of the stream path 1 never gets
    QTest::addColumn<QList<int>>("leftOutSecond");
    QTest::addColumn<int>("end");
    QTest::addColumn<QStringList>("sentences"); // of the end message, %1 and %2 the two ports

    // Of 200 datagrams path 1 lacks 4 and path 2 lacks 2, which gives 196 and 198. No position is
    // in both lists, so the merged file has no hole.
    QTest::newRow("each path misses others")
        << QList<int>{3, 99, 100, 150} << QList<int>{4, 120} << int(CaptureEnd::Complete)
        << QStringList{"Path 1 (port %1) delivered 196 datagrams and missed 4 sequence numbers.",
                       "Path 2 (port %2) delivered 198 datagrams and missed 2 sequence numbers.",
                       "The merged recording is whole: every sequence number came on at least "
                       "one path."};
    // Position 120 is in both lists and can't be recovered, while 3 still comes on path 2. That
    // leaves one missing number and a damaged end.
    QTest::newRow("one missing on both")
        << QList<int>{3, 120} << QList<int>{120} << int(CaptureEnd::Damaged)
        << QStringList{"Path 2 (port %2) delivered 199 datagrams and missed 1 sequence number.",
                       "The merged recording misses 1 sequence number that came on no path "
                       "within 150 ms.",
                       "1 datagram was missing from the stream before it arrived (gaps in its "
                       "RTP sequence numbers)."};
}

// --also from the command line: the window's capture receives its own port and the second path's
// at once, on real sockets, and records one stream, each number once; its face is unchanged.
void WindowTest::recordsTwoPathsMerged()
{
    QFETCH(QList<int>, leftOutFirst);
    QFETCH(QList<int>, leftOutSecond);
    QFETCH(int, end);
    QFETCH(QStringList, sentences);

    const std::uint16_t secondPort = FreeUdpPort();
    QVERIFY(secondPort != fixture.port);
    StartOptions options;
    options.recording.settings.also = AlsoPath{};
    options.recording.settings.also->port = secondPort;
    ApplyStartOptions(*fixture.form, options);
    // The port of the second path must not replace the one shown in the window.
    QCOMPARE(fixture.form->Edit4Port->text(), QString::number(fixture.port));

    // Numbers that wrap from 65535 to 0 on the way.
    constexpr int Count = 200, GroupSize = 25;
    QList<QByteArray> stream;
    QByteArray expected;
    // The number is 65486 + i cut to 16 bits: i = 49 gives 65535, i = 50 gives 0 and the last, i =
    // 199, gives 149. The lists of left out datagrams hold positions i, not sequence numbers.
    for (int i = 0; i < Count; ++i) {
        stream.append(
            QByteArray::fromStdString(streamgen::RtpTsDatagram(std::uint16_t(65486 + i))));
        // A datagram is expected in the file if at least one path carries it, and then once, even
        // when both do.
        if (!(leftOutFirst.contains(i) && leftOutSecond.contains(i)))
            expected += stream.last();
    }
    TForm4Control *window = fixture.form.get();
    // True when both sockets are open and neither has a datagram waiting. Before the capture opens
    // them the numbers are -1, so the same condition also holds back the first group.
    const auto drained = [window] {
        int first = 0, second = 0;
        const int a = window->captureRun().receivingSocket(0);
        const int b = window->captureRun().receivingSocket(1);
        return a != -1 && b != -1 && ioctl(a, FIONREAD, &first) == 0 && first == 0 &&
               ioctl(b, FIONREAD, &second) == 0 && second == 0;
    };
    // One sender on each path, as an encoder sends from one port.
    const int firstSender = socket(AF_INET, SOCK_DGRAM, 0);
    const int secondSender = socket(AF_INET, SOCK_DGRAM, 0);
    // Closes the sockets also when a failed check leaves the test early.
    const auto closeSenders = qScopeGuard([=] {
        close(firstSender);
        close(secondSender);
    });
    UiDriver driver;
    const std::uint16_t firstPort = fixture.port;
    // Each group on the first path, then on the second once the first's is taken.
    for (int at = 0; at < Count; at += GroupSize) {
        // The lists are local to this pass of the loop and the steps run later, so the lambdas
        // below capture them by value.
        QList<QByteArray> a, b;
        for (int i = at; i < at + GroupSize; ++i) {
            if (!leftOutFirst.contains(i))
                a.append(stream[i]);
            if (!leftOutSecond.contains(i))
                b.append(stream[i]);
        }
        driver.then(drained, [=] {
            QCOMPARE(SendOn(firstSender, LoopbackAddress(firstPort), a), a.size());
        });
        driver.then(drained, [=] {
            QCOMPARE(SendOn(secondSender, LoopbackAddress(secondPort), b), b.size());
        });
    }
    // Stops only after the last group has been taken from both sockets; 200 / 25 gives 8 groups,
    // sent in 16 steps.
    driver.then(drained, [window] { window->Btn4Dump->click(); });
    fixture.runCapture(driver);

    QVERIFY(!driver.timedOut);
    QCOMPARE(fixture.form->captureRun().lastEnd(), std::optional(CaptureEnd(end)));
    QCOMPARE(driver.texts().size(), 1);
    const QString text = driver.texts().constFirst();
    QVERIFY2(text.startsWith("Dump is finished\n\n"), qPrintable(text));
    // Taken by value, because replace() changes the string in place when it fills in the ports.
    for (QString sentence : sentences)
        QVERIFY2(text.contains(sentence.replace("%1", QString::number(firstPort))
                                   .replace("%2", QString::number(secondPort))),
                 qPrintable(text));
    // The two senders are one stream's: no second sender is told.
    QVERIFY2(!text.contains("sender"), qPrintable(text));
    QCOMPARE(ReadFile(fixture.dumpPath), expected);
    // The byte count follows the merged stream: a datagram that came on both paths is counted
    // once.
    QCOMPARE(fixture.form->receiveBytes(), qint64(expected.size()));
}

// The window's log (standard error) tells when one path of a merged recording falls silent and
// when it comes back, with the time, while the other carries the stream on.
void WindowTest::logsAPathThatFallsSilent()
{
    const std::uint16_t secondPort = FreeUdpPort();
    StartOptions options;
    options.recording.settings.also = AlsoPath{};
    options.recording.settings.also->port = secondPort;
    ApplyStartOptions(*fixture.form, options);

    StandardErrorToFile errors;
    QVERIFY(errors.redirected);

    // Groups of 10 every 200 ms on the first path; the second misses groups 2 to 9 (1.6 s).
    constexpr int Groups = 12, GroupSize = 10, SilentFrom = 2, SilentTo = 9;
    QByteArray expected;
    QList<QList<QByteArray>> groups;
    for (int group = 0; group < Groups; ++group) {
        groups.append(QList<QByteArray>{});
        for (int i = 0; i < GroupSize; ++i) {
            groups.last().append(QByteArray::fromStdString(
                streamgen::RtpTsDatagram(std::uint16_t(group * GroupSize + i))));
            // All 120 datagrams are expected in the file, because the first path carries every
            // group.
            expected += groups.last().last();
        }
    }
    TForm4Control *window = fixture.form.get();
    // Checks only that both sockets are open; from then on this test goes by time and not by
    // drained sockets.
    const auto open = [window] {
        return window->captureRun().receivingSocket(0) != -1 &&
               window->captureRun().receivingSocket(1) != -1;
    };
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    const auto closeSender = qScopeGuard([=] { close(sender); });
    // The steps share one timer through the pointer. It starts in the first step, so time spent
    // opening the sockets does not shift the schedule.
    auto clock = std::make_shared<QElapsedTimer>();
    UiDriver driver;
    const std::uint16_t firstPort = fixture.port;
    driver.then(open, [clock] { clock->start(); });
    for (int group = 0; group < Groups; ++group) {
        const QList<QByteArray> datagrams = groups[group];
        // True for groups 0, 1, 10 and 11, which go out on both paths.
        const bool second = group < SilentFrom || group > SilentTo;
        // Group n is due at 200 * n ms. The second path gets group 1 at 200 ms and then group 10
        // at 2000 ms, a silence of 1.8 s, well over the 1 s that the log line names.
        driver.then([clock, group] { return clock->elapsed() >= 200 * group; },
                    [=] {
                        QCOMPARE(SendOn(sender, LoopbackAddress(firstPort), datagrams),
                                 datagrams.size());
                        if (second)
                            QCOMPARE(SendOn(sender, LoopbackAddress(secondPort), datagrams),
                                     datagrams.size());
                    });
    }
    // Stops at 2700 ms, which is 500 ms after the last group was due, so that it can still be
    // received and recorded.
    driver.then([clock] { return clock->elapsed() >= 200 * Groups + 300; },
                [window] { window->Btn4Dump->click(); });
    fixture.runCapture(driver);
    const QString lines = errors.restoreAndRead();

    QVERIFY(!driver.timedOut);
    QCOMPARE(ReadFile(fixture.dumpPath), expected);
    QCOMPARE(window->captureRun().lastEnd(), std::optional(CaptureEnd::Complete));
    const QRegularExpression time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d )");
    const QStringList silent = lines.split('\n').filter("path 2: no datagrams for 1 s");
    // The silence lasts almost two seconds, yet it must be told just once.
    QCOMPARE(silent.size(), 1);
    QVERIFY2(time.match(silent.first()).hasMatch(), qPrintable(silent.first()));
    QCOMPARE(lines.split('\n').filter("path 2: datagrams again after").size(), 1);
    // The first path pauses for about 200 ms between groups, far below the limit, so it must not
    // be reported.
    QVERIFY2(!lines.contains("path 1: no datagrams"), qPrintable(lines));
}

// Written out in place of QTEST_MAIN, because the tests need the program's own application class.
// It is created before the test object, as widgets can't exist without an application.
int main(int argc, char *argv[])
{
    HalvornApplication application(argc, argv);
    WindowTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_window.moc"
