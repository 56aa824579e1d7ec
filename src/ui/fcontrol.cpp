#include "ui/fcontrol.h"

#include "net/porttext.h"
#include "net/udpreceiver.h"
#include "ui/statustext.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

#include <cstdio>

using namespace halvorn;

namespace {

QLabel *MakeLabel(const char *text, QWidget *parent, int left, int top)
{
    auto *label = new QLabel(QString::fromLatin1(text), parent);
    label->move(left, top);
    label->adjustSize();
    return label;
}

} // namespace

TForm4Control::TForm4Control(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      clock([] { return OleDateFromDateTime(QDateTime::currentDateTime()); }), capture(*this)
{
    setWindowTitle(QStringLiteral("%1 - %2").arg(QLatin1String(ApplicationTitle),
                                                 QLatin1String(ProjectAddress)));
    // Where Tahoma is missing, narrow faces keep the captions inside the fixed control sizes.
    static const bool substituted = [] {
        QFont::insertSubstitutions(
            QStringLiteral("Tahoma"),
            {QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("Liberation Sans")});
        return true;
    }();
    Q_UNUSED(substituted);
    QFont tahoma(QStringLiteral("Tahoma"));
    tahoma.setPixelSize(11);
    setFont(tahoma);
    // A fixed border: the edges cannot be dragged.
    setFixedSize(437, 136);
    QPalette buttonFace = palette();
    buttonFace.setColor(QPalette::Window, buttonFace.color(QPalette::Button));
    setPalette(buttonFace);
    setAutoFillBackground(true);

    GroupBox4StreamInformation = new QGroupBox(QStringLiteral("Stream Information"), this);
    GroupBox4StreamInformation->setGeometry(8, 8, 421, 89);
    QWidget *group = GroupBox4StreamInformation;

    L2 = MakeLabel("Receive Bytes:", group, 12, 38);
    L1 = MakeLabel("Save Filename:", group, 12, 19);
    Label4FileName = MakeLabel("default.dmp", group, 104, 19);
    Label4ReceiveBytes = MakeLabel("...", group, 104, 38);
    L3 = MakeLabel("Elapsed Time:", group, 12, 57);
    Label4ElapsedTime = MakeLabel("...", group, 104, 57);
    Label1 = MakeLabel("UDP Port:", group, 355, 35);

    Edit4Port = new QLineEdit(QString::number(DefaultPort), group);
    Edit4Port->setGeometry(355, 54, 54, 21);
    Edit4Address = new QLineEdit(QString::fromLatin1(DefaultGroup), group);
    Edit4Address->setGeometry(251, 54, 89, 21);
    CheckBox4Multicast = new QCheckBox(QStringLiteral("Set multicast"), group);
    CheckBox4Multicast->setGeometry(251, 34, 89, 17);
    CheckBox4Multicast->setChecked(true);

    Btn4Dump = new QPushButton(QString::fromLatin1(DumpCaptionInitial), this);
    Btn4Dump->setGeometry(354, 103, 75, 25);
    Button1 = new QPushButton(QStringLiteral("Set &Filename"), this);
    Button1->setGeometry(273, 103, 75, 25);

    setTabOrder(Edit4Port, Edit4Address);
    setTabOrder(Edit4Address, CheckBox4Multicast);
    setTabOrder(CheckBox4Multicast, Btn4Dump);
    setTabOrder(Btn4Dump, Button1);
    Edit4Port->setFocus();

    connect(Btn4Dump, &QPushButton::clicked, this, &TForm4Control::Btn4DumpClick);
    connect(Button1, &QPushButton::clicked, this, &TForm4Control::Button1Click);

    DumpFileName = QCoreApplication::applicationDirPath() + QStringLiteral("/default.dmp");
    StartTime = 0;
    ReceiveBytes = 0;

    if (const QScreen *shown = screen())
        move(shown->availableGeometry().center() - rect().center());
}

void TForm4Control::setClock(std::function<double()> newClock)
{
    clock = std::move(newClock);
}

void TForm4Control::Btn4DumpClick()
{
    capture.DumpClick();
    if (ending && !capture.active()) {
        // The end text went to standard error: the program's exit status tells it too.
        unseenEnd = capture.lastEnd();
        // A closed window ends the program by itself; a signal has to end it here.
        if (signalled)
            QCoreApplication::quit();
    }
}

void TForm4Control::setMulticastJoin(unsigned interfaceIndex, const std::string &source)
{
    joinInterface = interfaceIndex;
    joinSource = source;
}

void TForm4Control::endSession()
{
    if (ending && capture.active()) {
        // Told again while the last of the capture is still being written (a slow disk): it
        // ends by itself once that is done, and says so meanwhile rather than seem stuck.
        printMessage(StillWritingText("'" + capture.fileName() + "'"));
        return;
    }
    ending = true;
    signalled = true;
    if (Btn4Dump->text() == QLatin1String(StopCaption))
        Btn4Dump->setText(QString::fromLatin1(DumpCaption)); // as a Stop click would
    // Leaves every event loop, so an open dialog or box gives way at once; a running capture
    // then ends in its own loop, and its click handler quits once it has.
    QCoreApplication::quit();
}

void TForm4Control::Button1Click()
{
    if (!SaveDialog4DumpFile.Execute(this))
        return;
    setDumpFileName(SaveDialog4DumpFile.FileName());
    repaint();
}

void TForm4Control::setDumpFileName(const QString &path)
{
    DumpFileName = path;
}

void TForm4Control::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    FormPaint();
}

void TForm4Control::FormPaint()
{
    // A running capture's own file; otherwise the one the next capture starts with.
    Label4FileName->setText(
        FileNameText(FileBeingWritten.isEmpty() ? DumpFileName : FileBeingWritten));
    Label4ReceiveBytes->setText(ReceiveBytesText(ReceiveBytes, LocaleGroupSeparator()));
    Label4ElapsedTime->setText(ElapsedTimeText(StartTime, clock(), LocaleTimeSeparator()));
    // Labels size themselves to their text.
    Label4FileName->adjustSize();
    Label4ReceiveBytes->adjustSize();
    Label4ElapsedTime->adjustSize();
}

void TForm4Control::closeEvent(QCloseEvent *event)
{
    bool canClose = true;
    FormCloseQuery(canClose);
    if (!canClose) {
        event->ignore();
        return;
    }
    // The program ends with its one window. A capture still being finished ends first, and
    // its end text then goes to standard error, as nobody is left to read a box.
    if (capture.active())
        ending = true;
    FormClose();
    event->accept();
}

void TForm4Control::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    FormShow();
}

void TForm4Control::FormCloseQuery(bool &CanClose)
{
    CanClose = true;
    if (Btn4Dump->text() == QLatin1String(StopCaption)) {
        // A close request during a capture only stops it; the window stays for its end message.
        Btn4Dump->setText(QString::fromLatin1(DumpCaption));
        CanClose = false;
    }
}

std::string TForm4Control::dumpButtonCaption() const
{
    return Btn4Dump->text().toStdString();
}

void TForm4Control::setDumpButtonCaption(const std::string &caption)
{
    Btn4Dump->setText(QString::fromStdString(caption));
}

std::string TForm4Control::dumpFileName() const
{
    return QFile::encodeName(DumpFileName).toStdString();
}

ReceiverSettings TForm4Control::receiverSettings() const
{
    ReceiverSettings settings;
    settings.multicast = CheckBox4Multicast->isChecked();
    // Read as the port edit has always been read (PortFromText), whatever was typed.
    settings.port = PortFromText(Edit4Port->text().toStdString());
    settings.addressText = Edit4Address->text().toStdString();
    settings.interfaceIndex = joinInterface;
    settings.sourceAddress = joinSource;
    return settings;
}

void TForm4Control::setStartTime(double oleDate)
{
    StartTime = oleDate;
}

void TForm4Control::setFileBeingWritten(const std::string &path)
{
    FileBeingWritten = QFile::decodeName(QByteArray::fromStdString(path));
}

void TForm4Control::setReceiveBytes(std::int64_t bytes)
{
    ReceiveBytes = bytes;
}

double TForm4Control::currentDateTime() const
{
    return clock();
}

std::string TForm4Control::groupSeparator() const
{
    return LocaleGroupSeparator().toStdString();
}

bool TForm4Control::confirmOverwrite()
{
    // Nobody is left to answer; an existing recording is never given up unasked.
    if (ending)
        return false;
    if (overwriteWithoutAsking)
        return true;
    QMessageBox question(QMessageBox::NoIcon, QStringLiteral("Confirm"),
                         QStringLiteral("Dump file is exists\n\nOverwrite It?"),
                         QMessageBox::Yes | QMessageBox::No, this);
    question.setDefaultButton(QMessageBox::Yes);
    const int answer = question.exec();
    // A question that the session's end took away was not answered.
    return !ending && answer != QMessageBox::No;
}

void TForm4Control::showMessage(const std::string &text)
{
    if (!ending) {
        // No parent: the box is centred on the screen rather than over the window.
        QMessageBox message(QMessageBox::NoIcon, QString::fromLatin1(ApplicationTitle),
                            QString::fromStdString(text), QMessageBox::Ok);
        message.exec();
        // The session's end takes a box away unread: the text must still reach someone.
        if (!ending)
            return;
    }
    // Nobody is left to click a box; the terminal or the session's log keeps the text.
    printMessage(text);
}

void TForm4Control::printMessage(const std::string &text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

void TForm4Control::processEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TForm4Control::repaintNow()
{
    // Only the labels change while a capture runs. Painting the whole window took its thread
    // about a millisecond, which a receiving thread sharing the core had to wait for.
    FormPaint();
    Label4FileName->repaint();
    Label4ReceiveBytes->repaint();
    Label4ElapsedTime->repaint();
}
