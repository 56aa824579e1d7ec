#pragma once

#include "capture/capturerun.h"
#include "ui/dumpfiledialog.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace halvorn {

// Captions every message box.
inline constexpr const char *ApplicationTitle = "Halvorn";
// The project's web address, shown after the title in the window caption.
inline constexpr const char *ProjectAddress = "https://halvorn.example.org";

} // namespace halvorn

// The program's one window: the capture settings, the Dump and Set Filename buttons, and the
// status of the current or last capture.
class TForm4Control : public QWidget, private halvorn::CaptureHost
{
    Q_OBJECT

public:
    explicit TForm4Control(QWidget *parent = nullptr);

    QGroupBox *GroupBox4StreamInformation;
    QLabel *L2;
    QLabel *L1;
    QLabel *Label4FileName;
    QLabel *Label4ReceiveBytes;
    QLabel *L3;
    QLabel *Label4ElapsedTime;
    QLabel *Label1;
    QLineEdit *Edit4Port;
    QLineEdit *Edit4Address;
    QCheckBox *CheckBox4Multicast;
    QPushButton *Btn4Dump;
    QPushButton *Button1;
    halvorn::DumpFileDialog SaveDialog4DumpFile;

    QString dumpFileNameText() const { return DumpFileName; }
    // Where the next capture writes; the labels follow on the next paint.
    void setDumpFileName(const QString &path);
    double startTime() const { return StartTime; }
    std::int64_t receiveBytes() const { return ReceiveBytes; }
    // True while a capture holds its socket and file, including after a stop request.
    bool captureActive() const { return capture.active(); }
    // The captures this window runs: their counts, duration limit, and what tests tune.
    halvorn::CaptureRun &captureRun() { return capture; }

    // Where and from whom the group is joined (from the command line); 0 and empty: as the
    // routing table has it, from any sender.
    void setMulticastJoin(unsigned interfaceIndex, const std::string &source);
    // An existing dump file is then replaced without the question.
    void setOverwriteWithoutAsking(bool replace) { overwriteWithoutAsking = replace; }

    // The session is ending (a signal): a running capture stops as a Stop click would and
    // writes everything it received, its end text goes to standard error instead of a box, and
    // the program then ends. Without a capture, the program ends at once. Told again while the
    // capture is still being written, it says so on standard error.
    void endSession();
    // How the last capture ended, when its end text went to standard error because the program
    // was ending (a signal, or the window closed while the capture was being finished); none
    // when every end was shown in the window.
    std::optional<halvorn::CaptureEnd> endOnStandardError() const { return unseenEnd; }

    // Replaces the clock (an OLE date of local time), so that elapsed times can be tested.
    void setClock(std::function<double()> clock);

public slots:
    void Btn4DumpClick();
    void Button1Click();

protected:
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void FormPaint();
    void FormCloseQuery(bool &CanClose);
    void FormShow() {}
    void FormClose() {}

    // How a capture reaches the window.
    std::string dumpButtonCaption() const override;
    void setDumpButtonCaption(const std::string &caption) override;
    std::string dumpFileName() const override;
    halvorn::ReceiverSettings receiverSettings() const override;
    void setStartTime(double oleDate) override;
    void setReceiveBytes(std::int64_t bytes) override;
    void setFileBeingWritten(const std::string &path) override;
    double currentDateTime() const override;
    std::string groupSeparator() const override;
    bool confirmOverwrite() override;
    void showMessage(const std::string &text) override;
    void processEvents() override;
    void repaintNow() override;

    QString DumpFileName;
    // While a capture cut into files runs, the one it writes now; empty otherwise.
    QString FileBeingWritten;
    double StartTime = 0;
    std::int64_t ReceiveBytes = 0;

    std::function<double()> clock;
    halvorn::CaptureRun capture;
    // Writes one text to standard error, for when no box can be shown.
    void printMessage(const std::string &text);

    // End texts go to standard error: the program is ending.
    bool ending = false;
    // A signal ends the session: the program quits once a running capture has ended.
    bool signalled = false;
    std::optional<halvorn::CaptureEnd> unseenEnd;
    unsigned joinInterface = 0;
    std::string joinSource;
    bool overwriteWithoutAsking = false;
};
